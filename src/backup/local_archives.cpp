/*
 * Lists the archives of a backup folder, prunes old ones, decides whether a scheduled minute has
 * come, and reads the manifest of a plain archive. Listing is the base of pruning: apply_retention
 * takes the rows of local_backup_rows, narrows them to the names is_own_archive_name accepts, and
 * relies on their newest-first order to choose what stays. Local and Drive rows go through the
 * same case-folded name filter. Nothing is remembered between calls, so the caller of
 * schedule_tick has to pass back the last key it received.
 */
#include "backup/local_archives.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "backup/archive/zip_reader.h"
#include "base/text/unicode.h"
#include "base/time_format.h"

namespace qv::backup {

namespace fs = std::filesystem;

namespace {

// Empty text gives false, so an accepted slice can go to std::stoi without a separate check, as
// long as it is short enough not to overflow.
bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Expects a name already in lower case; ".zip.enc" needs no test of its own because it ends with
// ".enc".
bool listed_extension(const std::string& lower)
{
    return lower.ends_with(".zip") || lower.ends_with(".enc");
}

// The file clock may count from another epoch than the system clock, so the time is converted
// first and then cut to whole seconds.
std::int64_t mtime_seconds(const fs::file_time_type& when)
{
    const auto sys = fs::file_time_type::clock::to_sys(when);
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// The filter must arrive already folded; the callers fold it once, and here just the name is
// folded for each row.
bool contains_folded(const std::string& name, const std::string& folded_filter)
{
    return folded_filter.empty() || text::casefold(name).find(folded_filter) != std::string::npos;
}

} // namespace

// The comparison is case-sensitive, unlike the listing: a file ending in ".ZIP" appears in the
// list but is not counted or deleted by retention.
bool is_own_archive_name(std::string_view name)
{
    constexpr std::string_view prefix = "quiverly-backup-";
    if (!name.starts_with(prefix))
        return false;
    std::string_view rest = name.substr(prefix.size());
    // The outer ".enc" comes off first and ".zip" is then required, so "….zip.enc" passes and a
    // bare "….enc" does not.
    if (rest.ends_with(".enc"))
        rest.remove_suffix(4);
    if (!rest.ends_with(".zip"))
        return false;
    rest.remove_suffix(4);
    // YYYYmmdd-HHMMSS, then an optional -N of a taken name.
    if (rest.size() < 15 || !all_digits(rest.substr(0, 8)) || rest[8] != '-' ||
        !all_digits(rest.substr(9, 6)))
        return false;
    // Fifteen characters are 8 date digits, the dash and 6 time digits. They are checked as
    // digits, not as a real date. From "20260102-030405-2" this leaves "-2".
    rest.remove_prefix(15);
    if (rest.empty())
        return true;
    // A lone "-" is refused, because all_digits is false for empty text.
    return rest.front() == '-' && all_digits(rest.substr(1));
}

std::vector<BackupRow> local_backup_rows(const fs::path& folder, std::string_view filter)
{
    std::vector<BackupRow> rows;
    const std::string folded_filter = text::casefold(filter);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return rows;
    for (const fs::directory_entry& entry : it) {
        std::error_code entry_ec;
        // The test follows symbolic links, so a link to a regular file is listed too. An entry
        // whose type cannot be read is left out.
        if (!entry.is_regular_file(entry_ec) || entry_ec)
            continue;
        const std::string name = entry.path().filename().string();
        const std::string lower = lower_ascii(name);
        if (!listed_extension(lower) || !contains_folded(name, folded_filter))
            continue;
        BackupRow row;
        row.source = "local";
        row.name = name;
        row.id = entry.path().string();
        const auto size = entry.file_size(entry_ec);
        // A size or time that cannot be read becomes 0 and the row stays in the list; with ts 0 it
        // sorts behind the archives of normal dates.
        row.size = entry_ec ? 0 : static_cast<std::int64_t>(size);
        const auto when = entry.last_write_time(entry_ec);
        row.ts = entry_ec ? 0 : mtime_seconds(when);
        row.date_str = format_local_time(std::chrono::system_clock::time_point(std::chrono::seconds(row.ts)),
                                         "%Y-%m-%d %H:%M:%S");
        row.enc = lower.ends_with(".enc");
        rows.push_back(std::move(row));
    }
    // Equal seconds fall back to the name in descending order, so the result does not depend on
    // the order in which the directory hands out its entries.
    std::stable_sort(rows.begin(), rows.end(), [](const BackupRow& a, const BackupRow& b) {
        return a.ts != b.ts ? a.ts > b.ts : a.name > b.name;
    });
    return rows;
}

std::vector<BackupRow> filter_rows(const std::vector<BackupRow>& rows, std::string_view filter)
{
    const std::string folded_filter = text::casefold(filter);
    std::vector<BackupRow> out;
    for (const BackupRow& row : rows)
        if (contains_folded(row.name, folded_filter))
            out.push_back(row);
    return out;
}

std::string backup_count_label(std::size_t local_rows, std::size_t drive_rows, bool drive)
{
    if (!drive)
        return std::to_string(local_rows) + " (Locali: " + std::to_string(local_rows) + ")";
    return std::to_string(local_rows + drive_rows) + " (Locali: " + std::to_string(local_rows) +
           " | Drive: " + std::to_string(drive_rows) + ")";
}

// Example: keep is 3, five own archives exist and the protected one is the oldest. The count
// starts at 1, the two newest others raise it to 3, and the remaining two are deleted.
RetentionOutcome apply_retention(const fs::path& folder, int keep, const fs::path& keep_always)
{
    RetentionOutcome outcome;
    // Zero and negative values become 1, so a wrong setting cannot empty the folder.
    keep = std::max(keep, 1);
    std::vector<BackupRow> ours;
    for (BackupRow& row : local_backup_rows(folder))
        if (is_own_archive_name(row.name))
            ours.push_back(std::move(row));
    std::error_code ec;
    // Both sides are compared in canonical form, so a relative or linked spelling of the same
    // archive still matches. Without keep_always nothing is protected.
    const fs::path protected_path = keep_always.empty() ? fs::path() : fs::weakly_canonical(keep_always, ec);
    auto is_protected = [&](const BackupRow& row) {
        std::error_code row_ec;
        return !protected_path.empty() && fs::weakly_canonical(row.id, row_ec) == protected_path;
    };
    // The archive just made is kept first; the newest others fill the remaining places.
    int kept = static_cast<int>(std::count_if(ours.begin(), ours.end(), is_protected));
    // The protected archive takes a place just when it is among these rows; a path elsewhere
    // leaves every place to the others.
    for (const BackupRow& row : ours) {
        if (is_protected(row))
            continue;
        if (kept < keep) {
            ++kept;
            continue;
        }
        std::error_code remove_ec;
        // remove returns false without an error when the file is already gone; such a file is
        // reported neither as removed nor as failed.
        if (fs::remove(row.id, remove_ec))
            outcome.removed.emplace_back(row.id);
        else if (remove_ec)
            outcome.errors.push_back(row.id + ": " + remove_ec.message());
    }
    return outcome;
}

std::int64_t parse_rfc3339(std::string_view text)
{
    // YYYY-mm-ddTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':')
        return 0;
    // Digits are checked before std::stoi, which would otherwise accept a sign or leading blanks.
    // The slices have at most four digits, so they cannot overflow.
    auto number = [&](std::size_t at, std::size_t len, int& out) {
        const std::string_view part = text.substr(at, len);
        if (!all_digits(part))
            return false;
        out = std::stoi(std::string(part));
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
        !number(14, 2, minute) || !number(17, 2, second))
        return 0;
    // Second 60 is let through for leap seconds; the sum below places it on the first second of
    // the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return 0;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        // The fraction is skipped, not rounded, so 05.999 counts as 05. A dot with no digit after
        // it makes the text unreadable.
        ++at;
        const std::size_t start = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
            ++at;
        if (at == start)
            return 0;
    }
    int offset = 0;
    const std::string_view zone = text.substr(at);
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh = 0, om = 0;
        if (!number(at + 1, 2, oh) || !number(at + 4, 2, om) || oh > 23 || om > 59)
            return 0;
        // The offset is subtracted at the end: "+02:00" gives 7200, so 03:04:05+02:00 becomes
        // 01:04:05 UTC.
        offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
    } else {
        return 0;
    }
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year),
                              std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // Catches days that passed the 1 to 31 test but do not exist in their month, such as 30
    // February.
    if (!date.ok())
        return 0;
    const auto days = sys_days(date).time_since_epoch();
    return duration_cast<seconds>(days).count() + hour * 3600 + minute * 60 + second - offset;
}

// The time must match to the minute, so the caller has to tick at least once a minute or the slot
// passes unused. Further ticks in that minute are stopped by last_key.
std::optional<ScheduleTick> schedule_tick(const nlohmann::json& config,
                                          std::chrono::system_clock::time_point now,
                                          const std::string& last_key,
                                          bool backup_running)
{
    const auto flag = config.find("BACKUP_ENABLED");
    // Just a JSON true switches the schedule on; the text "true" or the number 1 leaves it off.
    if (flag == config.end() || !flag->is_boolean() || !flag->get<bool>())
        return std::nullopt;
    auto text_of = [&](const char* key) {
        const auto value = config.find(key);
        return value != config.end() && value->is_string() ? value->get<std::string>() : std::string();
    };
    std::string at = text_of("BACKUP_TIME");
    at.erase(0, at.find_first_not_of(" \t"));
    at.erase(at.find_last_not_of(" \t") + 1);
    // What the time control shows for an unreadable value is what the schedule uses.
    const bool readable = at.size() == 5 && at[2] == ':' && all_digits(at.substr(0, 2)) &&
                          all_digits(at.substr(3, 2)) && std::stoi(at.substr(0, 2)) < 24 &&
                          std::stoi(at.substr(3, 2)) < 60;
    // The form must be exactly HH:MM: "7:30" has four characters and therefore runs at 03:00, not
    // at 07:30.
    if (!readable)
        at = "03:00";
    std::string freq = lower_ascii(text_of("BACKUP_FREQ"));
    if (freq != "weekly")
        freq = "daily";

    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char minute[8];
    std::strftime(minute, sizeof minute, "%H:%M", &local);
    // Comparing text is enough because both sides are zero-padded 24-hour times of five
    // characters.
    if (at != minute)
        return std::nullopt;
    if (freq == "weekly") {
        int weekday = 0; // Monday
        if (const auto value = config.find("BACKUP_WEEKDAY"); value != config.end()) {
            if (value->is_number_integer())
                weekday = value->get<int>();
            else if (value->is_string() && all_digits(value->get<std::string>()) &&
                     value->get<std::string>().size() < 3)
                weekday = std::stoi(value->get<std::string>());
        }
        // Missing, unreadable or out-of-range weekdays all end up as Monday. The length test above
        // keeps std::stoi from overflowing.
        if (weekday < 0 || weekday > 6)
            weekday = 0;
        // tm_wday counts from Sunday as 0. The shift makes Monday 0: Sunday gives (0 + 6) % 7 = 6,
        // Wednesday gives 2.
        if ((local.tm_wday + 6) % 7 != weekday)
            return std::nullopt;
    }
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    // Example: "weekly:2026-01-05:03:00". Frequency and time are part of the key, so changing
    // either on the same day opens a new slot.
    std::string key = freq + ":" + date + ":" + at;
    if (key == last_key)
        return std::nullopt;
    return ScheduleTick{std::move(key), !backup_running};
}

ArchiveSummary read_archive_summary(const fs::path& archive)
{
    ArchiveSummary summary;
    summary.encrypted = lower_ascii(archive.filename().string()).ends_with(".enc");
    if (summary.encrypted)
        return summary;
    auto reader = ZipReader::open(archive);
    if (!reader.ok()) {
        summary.error = reader.error().message;
        return summary;
    }
    for (const ZipMember& member : reader.value()->members()) {
        if (member.name != "manifest.json")
            continue;
        auto text = reader.value()->read(member.index, 64U << 20);
        if (!text.ok()) {
            summary.error = text.error().message;
            return summary;
        }
        // With exceptions off, broken JSON becomes a discarded value, which is not an object, so
        // the next test catches both cases.
        const nlohmann::json manifest = nlohmann::json::parse(text.value(), nullptr, false);
        if (!manifest.is_object()) {
            summary.error = "manifest.json illeggibile";
            return summary;
        }
        if (const auto c = manifest.find("created_at_compact"); c != manifest.end() && c->is_string())
            summary.created = c->get<std::string>();
        if (const auto c = manifest.find("selected_categories"); c != manifest.end() && c->is_array())
            for (const auto& id : *c)
                if (id.is_string())
                    summary.categories.push_back(id.get<std::string>());
        // The stated count wins, then the length of the items list; with neither, items stays -1.
        if (const auto c = manifest.find("items_count"); c != manifest.end() && c->is_number_integer())
            summary.items = c->get<std::int64_t>();
        else if (const auto i = manifest.find("items"); i != manifest.end() && i->is_array())
            summary.items = static_cast<std::int64_t>(i->size());
        return summary;
    }
    summary.error = "manifest.json assente";
    return summary;
}

} // namespace qv::backup
