/*
 * Keeps running totals of downloads and streams in the bot database and reads them back as
 * summaries and ranked lists. For a stored file the name and folder are first looked up in the
 * index database; then one transaction adds the download to the user's row and the file's row,
 * with a media key that groups the variants of one title. The per-day counter is a separate table,
 * which a counted download raises in the same commit. Writers of the totals hold the process lock,
 * while plain reads and the day counter on its own run without it. The download summary and the
 * top titles first refresh a slice of older media keys, until a process-wide flag stops that.
 */
#include "storage/bot/download_stats.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <tuple>

#include <SQLiteCpp/Statement.h>

#include "base/clock.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/detail/store_call.h"
#include "storage/index/bot_index_reads.h"
#include "storage/index/multipart_lookup.h"
#include "storage/sqlite/reader_cache.h"
#include "storage/sqlite/unsynced_commit.h"

namespace qv::storage::bot {

namespace {

using detail::Lock;
using detail::row_json;
using detail::store_call;

// Upper bounds for one backfill pass: the rows it selects, and the time counted from before the
// select. They keep the read that triggers the pass, and the process lock it holds, short.
constexpr std::size_t kBackfillRows = 250;
constexpr auto kBackfillBudget = std::chrono::milliseconds(50);

// Shared by the whole process, not tied to one database file: once true, later passes return at
// once until the flag is reset or the process restarts.
std::atomic<bool>& backfill_done()
{
    static std::atomic<bool> done{false};
    return done;
}

text::Regex compiled(const char* pattern)
{
    return text::Regex::compile(pattern, text::kRegexCaseless).value();
}

// Matches a path segment that is nothing but a season, such as "Season 01", "stagione 2" or "S3".
// At most three digits may follow the leading zeros, so "S2020" is no season and stays a usable
// folder name.
const text::Regex& season_segment_re()
{
    static const text::Regex re = compiled("^(?:season|stagione|s)\\s*0*\\d{1,3}$");
    return re;
}

// Finds an episode marker inside a name, in the form "S01E02" or "1x05". The word boundaries keep
// it from matching in the middle of a longer run of letters or digits.
const text::Regex& episode_re()
{
    static const text::Regex re = compiled("\\bS\\d{1,2}E\\d{1,3}\\b|\\b\\d{1,2}x\\d{1,3}\\b");
    return re;
}

// The shortest text up to a four-digit number in parentheses, within one path segment: "Alba
// (2017) 1080p" gives "Alba (2017)".
const text::Regex& title_year_re()
{
    static const text::Regex re = compiled("[^/\\\\]+?\\(\\d{4}\\)");
    return re;
}

// Text for first_at and last_at. The queries take MAX of these columns and sort by them as text,
// so the form must be one whose text order is also time order.
std::string now_auto()
{
    return pyforms::iso_auto(std::chrono::system_clock::now());
}

// Trims by the Unicode rules of the text library, unlike detail::trimmed, which strips six ASCII
// characters. Keys, names and search words here go through this one, so that equal ids give equal
// keys.
std::string trimmed(std::string_view text)
{
    return text::trimmed_unicode(text);
}

/// A user id as Python's int() would take it: an integer, or a text holding one.
std::optional<std::int64_t> integer_id(const nlohmann::json& value)
{
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_string()) {
        // Two different fallbacks tell a failed parse from a real value. "42" gives 42 twice and
        // is accepted; "abc" gives -1 and then -2, which differ, so there is no id; the text "-1"
        // gives -1 twice and is accepted.
        constexpr std::int64_t a = -1, b = -2;
        const auto first = pyforms::safe_int(value, a);
        if (first == pyforms::safe_int(value, b))
            return first;
    }
    // Other kinds of JSON value, among them booleans, fractions and null, are no user id.
    return std::nullopt;
}

struct Identity
{
    std::string name;
    std::string username;
};

// Finds the name to store beside a user's totals: first and last name from the users row, else the
// caller's name, else the id as text, so the name is not empty even for an unknown user. The
// username has no such fallback and may stay empty.
Identity user_identity(sqlite::Database& db, std::int64_t user_id, const std::string& fallback_name)
{
    Identity out;
    try {
        auto query = sqlite::kept_statement(
            db, "SELECT first_name, last_name, username FROM users WHERE telegram_id = ?");
        query->bind(1, user_id);
        if (query->executeStep()) {
            for (int i = 0; i < 2; ++i) {
                const std::string part = trimmed(sqlite::column_text(query->getColumn(i)));
                // The separator goes in only when a first part is there, so a user with just a
                // last name gets no leading space.
                if (!part.empty())
                    out.name += (out.name.empty() ? "" : " ") + part;
            }
            out.username = trimmed(sqlite::column_text(query->getColumn(2)));
        }
    } catch (const std::exception&) {
        // A failed lookup counts as an unknown user and does not stop the download from being
        // recorded. Resetting drops a half-built name, so the fallbacks below start from nothing.
        out = {};
    }
    if (out.name.empty())
        out.name = trimmed(fallback_name);
    if (out.name.empty())
        out.name = std::to_string(user_id);
    return out;
}

struct FileRecord
{
    std::string file_name;
    std::string folder_id;
    // Holds the folder's id instead of its path when the index is absent or the path lookup
    // throws.
    std::string folder_path;
};

/// This thread's kept index connection: every delivery reads the file's row, and a new connection would
/// parse the index's schema each time.
std::shared_ptr<sqlite::Database> index_or_null()
{
    try {
        auto opened = kept_main_db();
        if (opened.ok())
            return std::move(opened).value();
    } catch (const std::exception&) {
    }
    // Null means the index cannot be used now. The callers carry on with ids in place of names, so
    // statistics are still written while the index is out of reach.
    return nullptr;
}

std::string folder_path_for(sqlite::Database* index, const std::string& folder_id)
{
    if (folder_id.empty())
        return {};
    if (index == nullptr)
        return folder_id;
    try {
        return index::folder_path_any(*index, folder_id);
    } catch (const std::exception&) {
        return folder_id;
    }
}

// The file's own row in the index. No index, an empty id, a missing row and a failed read all give
// the same answer, none, and the caller then tries its next source.
std::optional<FileRecord>
main_file_record(sqlite::Database* index, const std::string& message_id, const std::string& channel_id)
{
    if (index == nullptr || message_id.empty())
        return std::nullopt;
    try {
        const auto row = index::any_file_record(*index, message_id, channel_id);
        if (!row)
            return std::nullopt;
        return FileRecord{row->file_name, row->parent_id, folder_path_for(index, row->parent_id)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Describes a file that may be stored in several parts. The direct index row wins; otherwise the
// id is taken as that of a multipart group, and the group's first part supplies the name and the
// folder. It gives a record in each case, the last being a placeholder name.
FileRecord
logical_file_record(sqlite::Database* index, const std::string& message_id, const std::string& channel_id)
{
    if (auto found = main_file_record(index, message_id, channel_id))
        return *found;
    if (index != nullptr && !message_id.empty()) {
        try {
            const auto group = index::fetch_group_from_db(*index, message_id);
            if (group.ok() && !group.value().parts.empty()) {
                const auto& first = group.value().parts.front();
                std::string name = trimmed(first.file_name);
                // A first part without a name of its own borrows the one on its index row; if that
                // is missing too, the group's id serves as the name.
                if (name.empty())
                    if (auto own = main_file_record(index, first.message_id, first.channel_id))
                        name = own->file_name;
                if (name.empty())
                    name = message_id;
                return {name, first.parent_id, folder_path_for(index, first.parent_id)};
            }
        } catch (const std::exception&) { // NOLINT(bugprone-empty-catch): a failing part read counts as none
        }
    }
    // The compaction of the old log recognises an unresolved file by this exact prefix, so the two
    // texts must change together. The folder fields stay empty.
    return {"ID non risolto: " + message_id, {}, {}};
}

/// The user's and the file's totals, inside the caller's transaction.
void record_download_in(sqlite::Database& db,
                        std::int64_t user_id,
                        const std::string& user_name,
                        const DownloadEvent& e)
{
    // A count of zero or less is recorded as one download, so the totals can only grow here.
    const std::int64_t count = std::max<std::int64_t>(1, e.count);
    const Identity who = user_identity(db, user_id, user_name);
    std::string file_key = trimmed(e.file_key);
    // Events without a key of their own are keyed "channel:message", the same form
    // file_download_event builds, so both ways of recording one file meet in one row.
    if (file_key.empty())
        file_key = trimmed(e.channel_id) + ":" + trimmed(e.message_id);
    const std::string file_name = trimmed(e.file_name).empty() ? file_key : trimmed(e.file_name);
    // Worked out anew for each download and written over the stored key below, so a file that was
    // renamed or moved changes its title group with its next download.
    const MediaIdentity media =
        media_identity_from_download(file_name, trimmed(e.folder_id), trimmed(e.folder_path));
    const std::string now = now_auto();
    // On a known user the names are replaced and the count is added to the stored one, while
    // first_at is left out of the update and keeps the time of the first download. A row at 5 with
    // a count of 2 becomes 7.
    auto user = sqlite::kept_statement(
        db,
        "INSERT INTO bot_download_user_stats (user_id, user_name, username, downloads, first_at, last_at) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(user_id) DO UPDATE SET user_name = excluded.user_name, "
        "username = excluded.username, downloads = downloads + excluded.downloads, last_at = "
        "excluded.last_at");
    user->bind(1, user_id);
    user->bind(2, who.name);
    user->bind(3, who.username);
    user->bind(4, count);
    user->bind(5, now);
    user->bind(6, now);
    user->exec();
    // One row per file_key. On conflict the descriptive columns take the values of the latest
    // event, while downloads is summed and first_at stays, as in the user's row.
    auto file = sqlite::kept_statement(
        db,
        "INSERT INTO bot_download_file_stats (file_key, channel_id, message_id, file_name, folder_id, "
        "folder_name, media_key, media_name, downloads, first_at, last_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
        "?, "
        "?, ?) ON CONFLICT(file_key) DO UPDATE SET channel_id = excluded.channel_id, message_id = "
        "excluded.message_id, file_name = excluded.file_name, folder_id = excluded.folder_id, folder_name = "
        "excluded.folder_name, media_key = excluded.media_key, media_name = excluded.media_name, downloads = "
        "downloads + excluded.downloads, last_at = excluded.last_at");
    file->bind(1, file_key);
    file->bind(2, trimmed(e.channel_id));
    file->bind(3, trimmed(e.message_id));
    file->bind(4, file_name);
    file->bind(5, trimmed(e.folder_id));
    file->bind(6, trimmed(e.folder_path));
    file->bind(7, media.key);
    file->bind(8, media.name);
    file->bind(9, count);
    file->bind(10, now);
    file->bind(11, now);
    file->exec();
}

// Commits both upserts together, so a failure on the file's row also takes back the user's count.
// Inside a transaction already open, it becomes a savepoint of that one.
void record_download_on(sqlite::Database& db,
                        std::int64_t user_id,
                        const std::string& user_name,
                        const DownloadEvent& e)
{
    detail::ImmediateTransaction transaction(db);
    record_download_in(db, user_id, user_name, e);
    transaction.commit();
}

// Adds to one user's count for one day in a single atomic statement. The count is used as given,
// without the floor of one that the totals apply. The conflict clause relies on a unique
// constraint over user_id and date, without which SQLite rejects the statement.
void increment_download_count_on(sqlite::Database& db,
                                 std::int64_t user_id,
                                 const std::string& user_name,
                                 const std::string& date,
                                 std::int64_t count)
{
    // COALESCE matters for a row whose tot is NULL: NULL plus a number is NULL in SQL, so such a
    // day would otherwise never start counting.
    auto upsert =
        sqlite::kept_statement(db,
                               "INSERT INTO download_stat (user_id, user_name, date, tot) VALUES (?, ?, "
                               "?, ?) ON CONFLICT(user_id, date) DO UPDATE SET tot = COALESCE(tot, 0) + "
                               "excluded.tot");
    upsert->bind(1, user_id);
    upsert->bind(2, user_name);
    upsert->bind(3, date);
    upsert->bind(4, count);
    upsert->exec();
}

// Recomputes media keys on rows already stored. It picks rows with no key or no name, rows keyed
// by folder, and rows keyed by file although a folder name is known, since the present rules may
// now find a title for them. It writes, so its callers must hold the process lock.
void backfill_media_identity(sqlite::Database& db)
{
    if (backfill_done())
        return;
    const auto started = std::chrono::steady_clock::now();
    auto select_use = qv::storage::sqlite::kept_statement(
        db,
        "SELECT file_key, file_name, folder_id, folder_name FROM bot_download_file_stats WHERE media_key IS "
        "NULL OR trim(media_key) = '' OR media_name IS NULL OR trim(media_name) = '' OR media_key LIKE "
        "'folder:%' OR (media_key LIKE 'file:%' AND trim(COALESCE(folder_name, '')) <> '') LIMIT ?");
    auto& select = *select_use;
    select.bind(1, static_cast<std::int64_t>(kBackfillRows));
    std::vector<std::array<std::string, 4>> rows;
    while (select.executeStep())
        rows.push_back({sqlite::column_text(select.getColumn(0)),
                        sqlite::column_text(select.getColumn(1)),
                        sqlite::column_text(select.getColumn(2)),
                        sqlite::column_text(select.getColumn(3))});
    // The rows are copied out and the select is reset before the write transaction begins, so no
    // read cursor is left open on the table that is about to be updated.
    select.reset();
    detail::ImmediateTransaction transaction(db);
    auto update_use = qv::storage::sqlite::kept_statement(
        db, "UPDATE bot_download_file_stats SET media_key = ?, media_name = ? WHERE file_key = ?");
    auto& update = *update_use;
    for (const auto& row : rows) {
        // Uses the file_key when no file name is stored, as record_download_in does, so both give
        // such a row the same identity.
        const auto media = media_identity_from_download(row[1].empty() ? row[0] : row[1], row[2], row[3]);
        update.reset();
        update.bind(1, media.key);
        update.bind(2, media.name);
        update.bind(3, row[0]);
        update.exec();
        // Tested after the update, so even a pass whose select used up the budget makes progress
        // by one row. The rows done so far are still committed below.
        if (std::chrono::steady_clock::now() - started >= kBackfillBudget)
            break;
    }
    transaction.commit();
    if (rows.size() < kBackfillRows)
        backfill_done() = true;
}

// Zero or a negative limit means the default of 50; larger requests stop at 500. So 0 gives 50, 20
// stays 20 and 9000 gives 500.
int clamp_limit(int limit)
{
    return limit <= 0 ? 50 : std::clamp(limit, 1, 500);
}

// Builds a "contains" pattern for LIKE. The search text is casefolded here and the columns by
// qv_casefold in the SQL; both sides need it for a match regardless of case. qv_casefold is no
// SQLite built-in, so the connection must have it registered.
std::string search_pattern(const std::string& search)
{
    return "%" + text::casefold(trimmed(search)) + "%";
}

std::vector<Row> rows_of(SQLite::Statement& query)
{
    std::vector<Row> out;
    while (query.executeStep())
        out.push_back(row_json(query));
    return out;
}

// Decides by substring, regardless of case, whether an old log action counts as a download. The
// word stems cover English and Italian forms: "scaric" matches both "Scarica" and "scaricato".
bool download_like(const std::string& action)
{
    const std::string lower = text::to_lower(action);
    for (const char* word : {"download", "send", "forward", "inoltro", "scaric"})
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

} // namespace

// The day used as the date key of the daily counter: the first ten characters of the ISO time,
// YYYY-MM-DD. The caller's clock decides it, so a test can fix the day.
std::string download_day(const Clock& clock)
{
    return pyforms::iso_seconds(clock.system_now()).substr(0, 10);
}

// Normalises a file name or path segment for display and grouping: runs of whitespace become one
// space, then blanks, dashes, underscores and slashes are stripped from both ends. "  Alba
// (2017) - " becomes "Alba (2017)", and text made only of such characters becomes empty, which
// callers take as no label.
std::string clean_media_label(std::string_view raw)
{
    static const text::Regex spaces = text::Regex::compile("\\s+").value();
    static const text::Regex extension =
        text::Regex::compile("\\s+\\.(mkv|mp4|avi|mov|webm|m4v|mp3|flac|m4a|pdf|epub)$", text::kRegexCaseless)
            .value();
    std::string label =
        trimmed(spaces.replace_with(raw, [](const text::Match&) { return std::string(" "); }));
    label = extension.replace_with(
        label, [](const text::Match&) { return std::string(); }, 1);
    const std::string_view strip = " -_/\\";
    const auto first = label.find_first_not_of(strip);
    if (first == std::string::npos)
        return {};
    const auto last = label.find_last_not_of(strip);
    return label.substr(first, last - first + 1);
}

// Chooses the key under which variants of one title are counted together. The order is: a folder
// with a year, the innermost folder, a file name with a year, the text before an episode marker,
// and last the file name itself. The prefixes "title:", "folder:" and "file:" keep the kinds
// apart, and the backfill selects rows by the last two.
MediaIdentity media_identity_from_download(std::string_view file_name,
                                           std::string_view folder_id_raw,
                                           std::string_view folder_path)
{
    const std::string label = clean_media_label(file_name);
    const std::string folder_id = trimmed(folder_id_raw);
    std::string path(folder_path);
    // Both slash styles are split alike, so a path written with backslashes gives the same
    // segments.
    std::replace(path.begin(), path.end(), '\\', '/');
    std::vector<std::string> segments;
    std::size_t at = 0;
    // The bound includes path.size() so that the last segment, which has no slash after it, is
    // handled; taking the minimum turns "not found" into the end of the path. "A/B" gives A at 0
    // and B at 2, then stops at 4. Empty segments are dropped.
    while (at <= path.size()) {
        const auto slash = std::min(path.find('/', at), path.size());
        std::string segment = clean_media_label(std::string_view(path).substr(at, slash - at));
        // Season folders are left out so that the seasons of a series share its folder:
        // "Series/Alba (2017)/Season 1" leaves "Series" and "Alba (2017)".
        if (!segment.empty() && !season_segment_re().full_match(segment))
            segments.push_back(std::move(segment));
        at = slash + 1;
    }
    auto titled = [](const std::string& text) -> std::optional<MediaIdentity> {
        if (auto m = title_year_re().search(text)) {
            const std::string title = clean_media_label(m->group(0));
            if (!title.empty())
                return MediaIdentity{"title:" + text::to_lower(title), title};
        }
        return std::nullopt;
    };
    // From the innermost folder outwards, so the folder nearest the file wins when several carry a
    // year. The example above gives the key "title:alba (2017)" whatever the episode's file name.
    for (auto it = segments.rbegin(); it != segments.rend(); ++it)
        if (auto found = titled(*it))
            return *found;
    if (!segments.empty()) {
        const std::string& name = segments.back();
        // The key prefers the folder's id, so two folders of the same name stay separate and a
        // renamed folder keeps its group; the name shown is the innermost segment.
        return {"folder:" + text::to_lower(trimmed(folder_id.empty() ? name : folder_id)), name};
    }
    if (auto found = titled(label))
        return *found;
    // "Alba - S01E02" has its marker at 7; the text before it is cut at the last dash and cleaned
    // to "Alba", giving "title:alba". An empty rest, as when the name starts with the marker,
    // falls through to the file key.
    if (auto marker = episode_re().search(label)) {
        std::string before = label.substr(0, marker->start());
        if (const auto dash = before.rfind('-'); dash != std::string::npos)
            before = before.substr(0, dash);
        before = clean_media_label(before);
        if (!before.empty())
            return {"title:" + text::to_lower(before), before};
    }
    // The file's label, else the folder's id, else the raw name, else a fixed word, so neither key
    // nor name comes back empty.
    std::string name = !label.empty() ? label : !folder_id.empty() ? folder_id : trimmed(file_name);
    if (name.empty())
        name = "Sconosciuto";
    return {"file:" + text::to_lower(name), name};
}

Result<std::int64_t> get_download_count(std::int64_t user_id, const std::string& date)
{
    return store_call(
        "the daily downloads",
        [&](sqlite::Database& db) -> std::int64_t {
            auto query_use = qv::storage::sqlite::kept_statement(
                db, "SELECT tot FROM download_stat WHERE user_id = ? AND date = ?");
            auto& query = *query_use;
            query.bind(1, user_id);
            query.bind(2, date);
            // A day without a row counts as zero downloads, not as an error.
            return query.executeStep() ? query.getColumn(0).getInt64() : 0;
        },
        Lock::none);
}

Result<void> increment_download_count(std::int64_t user_id,
                                      const std::string& user_name,
                                      const std::string& date,
                                      std::int64_t count)
{
    return store_call(
        "the daily downloads",
        [&](sqlite::Database& db) { increment_download_count_on(db, user_id, user_name, date, count); },
        Lock::none);
}

Result<void>
record_download_event(const nlohmann::json& user_id, const std::string& user_name, const DownloadEvent& event)
{
    // The id is checked before the database is opened, so a bad one is refused with its text in
    // the message and nothing is written.
    const auto id = integer_id(user_id);
    if (!id)
        return Error(ErrorCode::invalid_argument, "user_id non valido: " + user_id.dump());
    return store_call("a download",
                      [&](sqlite::Database& db) { record_download_on(db, *id, user_name, event); });
}

namespace {

/// A stored file's download event, its name and folder read from the index.
DownloadEvent
file_download_event(const std::string& message_id_raw, const std::string& channel_id_raw, std::int64_t count)
{
    const std::string message_id = trimmed(message_id_raw);
    const std::string channel_id = trimmed(channel_id_raw);
    // The index is read here, before the caller enters store_call, so the process lock is not held
    // during these lookups. Dropping the pointer ends this function's use of the index connection
    // before the bot database is used.
    auto index = index_or_null();
    const FileRecord file = logical_file_record(index.get(), message_id, channel_id);
    index.reset();
    return DownloadEvent{channel_id + ":" + message_id,
                         file.file_name,
                         channel_id,
                         message_id,
                         file.folder_id,
                         file.folder_path,
                         count};
}

} // namespace

Result<void> record_file_download(const nlohmann::json& user_id,
                                  const std::string& user_name,
                                  const std::string& message_id_raw,
                                  const std::string& channel_id_raw,
                                  std::int64_t count)
{
    return record_download_event(
        user_id, user_name, file_download_event(message_id_raw, channel_id_raw, count));
}

// Raises the day counter and the totals in one commit. The result is an Error only when the
// counter could not be committed; a failure in the totals alone is reported in stats_error of a
// successful result, so callers must look at both.
Result<CountedDownload> record_counted_file_download(std::int64_t user_id,
                                                     const std::string& user_name,
                                                     const std::string& date,
                                                     const std::string& message_id,
                                                     const std::string& channel_id,
                                                     std::int64_t count)
{
    const DownloadEvent event = file_download_event(message_id, channel_id, count);
    return store_call("a counted download", [&](sqlite::Database& db) {
        CountedDownload out;
        // A power cut may drop the last counts (a user's day a few files short), never a right or a payment.
        const sqlite::UnsyncedCommit unsynced(db);
        // Declared after the unsynced guard on purpose: destructors run in reverse order, so the
        // transaction is finished or rolled back while the guard is still in force.
        detail::ImmediateTransaction transaction(db);
        increment_download_count_on(db, user_id, user_name, date, count);
        // The statistics in a savepoint of their own: their failure never takes the counter with it.
        db.exec("SAVEPOINT download_stats");
        try {
            record_download_in(db, user_id, user_name, event);
            db.exec("RELEASE download_stats");
        } catch (const std::exception& e) {
            out.stats_error = e.what();
            // ROLLBACK TO undoes the statistics but leaves the savepoint open; the RELEASE after
            // it removes the savepoint, and the outer transaction goes on with the counter intact.
            db.exec("ROLLBACK TO download_stats");
            db.exec("RELEASE download_stats");
        }
        transaction.commit();
        return out;
    });
}

// Records an item of a media library through the same path as a stored file. "media" stands in the
// channel's place, so item 42 gets the key "media:42"; title and library name fall back to their
// ids when blank.
Result<void> record_media_item_download(const nlohmann::json& user_id,
                                        const std::string& user_name,
                                        const std::string& item_id_raw,
                                        const std::string& title,
                                        const std::string& library_id_raw,
                                        const std::string& library_name,
                                        std::int64_t count)
{
    const std::string item_id = trimmed(item_id_raw);
    const std::string library_id = trimmed(library_id_raw);
    DownloadEvent event;
    event.file_key = "media:" + item_id;
    event.file_name = trimmed(title).empty() ? item_id : trimmed(title);
    event.channel_id = "media";
    event.message_id = item_id;
    event.folder_id = library_id;
    event.folder_path = trimmed(library_name).empty() ? library_id : trimmed(library_name);
    event.count = count;
    return record_download_event(user_id, user_name, event);
}

Result<void> record_stream_event(const nlohmann::json& user_id_raw,
                                 const std::string& user_name,
                                 const std::string& username,
                                 std::int64_t count)
{
    const auto user_id = integer_id(user_id_raw);
    // An unusable id is passed over with success, whereas record_download_event answers it with an
    // error.
    if (!user_id)
        return ok_result();
    count = std::max<std::int64_t>(1, count);
    return store_call("a stream", [&](sqlite::Database& db) {
        const Identity who = user_identity(db, *user_id, user_name);
        const std::string given = trimmed(username);
        const std::string now = now_auto();
        // A username given by the caller goes before the one in the users row. When both are empty
        // the CASE keeps the stored username, so a stream without one does not erase it.
        auto upsert_use = qv::storage::sqlite::kept_statement(
            db,
            "INSERT INTO bot_stream_user_stats (user_id, user_name, username, streams, first_at, last_at) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(user_id) DO UPDATE SET user_name = excluded.user_name, "
            "username = CASE WHEN COALESCE(excluded.username, '') <> '' THEN excluded.username ELSE username "
            "END, streams = streams + excluded.streams, last_at = excluded.last_at");
        auto& upsert = *upsert_use;
        upsert.bind(1, *user_id);
        upsert.bind(2, who.name);
        upsert.bind(3, given.empty() ? who.username : given);
        upsert.bind(4, count);
        upsert.bind(5, now);
        upsert.bind(6, now);
        upsert.exec();
    });
}

// Empties both tables of download totals in one transaction, so they are not left with one cleared
// and the other full. The day counters and the stream totals are not touched.
Result<void> reset_download_aggregates()
{
    return store_call("the download totals", [&](sqlite::Database& db) {
        detail::ImmediateTransaction transaction(db);
        db.exec("DELETE FROM bot_download_file_stats");
        db.exec("DELETE FROM bot_download_user_stats");
        transaction.commit();
    });
}

// Folds the rows of the old interaction log into the download totals and then empties the log. The
// answer is the number of log rows found, including those that are not downloads and so add
// nothing to the totals; an empty log returns 0 before any work.
Result<std::int64_t> compact_legacy_interaction_logs()
{
    return store_call("the old interaction log", [&](sqlite::Database& db) -> std::int64_t {
        const std::int64_t total = db.execAndGet("SELECT COUNT(*) FROM log_interactive").getInt64();
        if (total == 0)
            return 0;
        struct Group
        {
            std::int64_t user_id = 0;
            std::string target, folder, label;
            std::int64_t count = 0;
        };
        // One entry per user, target and folder, so repeated log rows become a single event with
        // their number as its count: three downloads of one file by one user are recorded once
        // with count 3.
        std::map<std::tuple<std::int64_t, std::string, std::string>, Group> by_key;
        auto query_use = qv::storage::sqlite::kept_statement(
            db,
            "SELECT user_id, COALESCE(target, ''), COALESCE(folder_path, ''), "
            "COALESCE(action, ''), trim(COALESCE(user_name, '')), trim(COALESCE(user_nick, "
            "'')) FROM log_interactive ORDER BY id");
        auto& query = *query_use;
        while (query.executeStep()) {
            if (!download_like(sqlite::column_text(query.getColumn(3))))
                continue;
            const std::int64_t user = query.getColumn(0).getInt64();
            Group& g = by_key[{
                user, sqlite::column_text(query.getColumn(1)), sqlite::column_text(query.getColumn(2))}];
            // A count of zero marks an entry that the map has just created, so its fields are
            // filled from the first row of the group.
            if (g.count == 0) {
                g.user_id = user;
                g.target = sqlite::column_text(query.getColumn(1));
                g.folder = sqlite::column_text(query.getColumn(2));
            }
            ++g.count;
            // Keeps the first non-blank label in log order, with a row's user name before its
            // nick. A group that finds none gets the user id as its label below.
            if (g.label.empty())
                g.label = sqlite::column_text(query.getColumn(4));
            if (g.label.empty())
                g.label = sqlite::column_text(query.getColumn(5));
        }
        std::vector<Group> groups;
        for (auto& [key, g] : by_key) {
            if (g.label.empty())
                g.label = std::to_string(g.user_id);
            // Groups with a blank target name no file and are dropped. The digit test further down
            // depends on this, because all_of is true for an empty text.
            if (!trimmed(g.target).empty())
                groups.push_back(std::move(g));
        }
        auto index = index_or_null();
        for (const auto& g : groups) {
            const std::string target = trimmed(g.target);
            DownloadEvent event;
            event.file_key = target;
            event.file_name = target;
            event.folder_id = trimmed(g.folder);
            event.folder_path = folder_path_for(index.get(), event.folder_id);
            event.count = g.count;
            const bool digits =
                std::all_of(target.begin(), target.end(), [](char c) { return c >= '0' && c <= '9'; });
            // Only targets that look like a message id or a multipart id are looked up in the
            // index; others keep the target itself as the file name. No channel is passed, as none
            // is read from the log.
            if (digits || target.starts_with("qvmulti")) {
                const FileRecord file = logical_file_record(index.get(), target, {});
                // The placeholder for an unresolved file is not taken as a name; the bare target
                // stays instead. The folder from the log is likewise replaced only by a non-empty
                // one.
                if (!file.file_name.starts_with("ID non risolto: "))
                    event.file_name = file.file_name;
                if (!file.folder_id.empty())
                    event.folder_id = file.folder_id;
                if (!file.folder_path.empty())
                    event.folder_path = file.folder_path;
            }
            record_download_on(db, g.user_id, g.label, event);
        }
        db.exec("DELETE FROM log_interactive");
        return total;
    });
}

// Looks up a file's name and folder path on an index connection of its own. An unknown id is a
// success holding no value, so callers can tell it from a failed read, which is an Error.
Result<std::optional<std::pair<std::string, std::string>>> get_file_info(const std::string& message_id)
{
    try {
        auto opened = connect_main_db();
        if (!opened.ok())
            return opened.error();
        auto& db = *opened.value();
        const auto row = index::any_file_record(db, message_id);
        if (!row)
            return std::optional<std::pair<std::string, std::string>>{};
        return std::optional{std::pair{row->file_name, index::folder_path_any(db, row->parent_id)}};
    } catch (const std::exception& e) {
        return detail::error_of(e);
    }
}

// Gives the totals for the overview. Files are counted by title: rows sharing a media key count
// once, and a row without a key counts under its file_key. The call may write through the
// backfill, so it keeps the default process lock.
Result<Row> download_stats_summary()
{
    return store_call("the download summary", [&](sqlite::Database& db) {
        backfill_media_identity(db);
        auto users_use = qv::storage::sqlite::kept_statement(
            db,
            "SELECT COUNT(*), COALESCE(SUM(downloads), 0), COALESCE(MAX(last_at), '') "
            "FROM bot_download_user_stats");
        auto& users = *users_use;
        // The step needs no test, here and for the files: an aggregate without GROUP BY yields one
        // row even from an empty table, and COALESCE turns the NULL sum and maximum into 0 and ''.
        users.executeStep();
        auto files_use = qv::storage::sqlite::kept_statement(
            db,
            "SELECT COUNT(DISTINCT COALESCE(NULLIF(media_key, ''), file_key)), "
            "COALESCE(MAX(last_at), '') FROM bot_download_file_stats");
        auto& files = *files_use;
        files.executeStep();
        const std::string a = sqlite::column_text(users.getColumn(2));
        const std::string b = sqlite::column_text(files.getColumn(1));
        Row out = Row::object();
        out["users"] = users.getColumn(0).getInt64();
        out["files"] = files.getColumn(0).getInt64();
        out["downloads"] = users.getColumn(1).getInt64();
        // The later of the two times by text order; the empty string of an empty table sorts
        // before a timestamp.
        out["last_at"] = std::max(a, b);
        return out;
    });
}

// Ranks titles by adding up their file rows; variants is the number of rows behind a title. The
// search is applied to rows before grouping, so the sums cover the matching variants only.
Result<std::vector<Row>> list_top_downloaded_titles(int limit, const std::string& search)
{
    limit = clamp_limit(limit);
    const bool filtered = !trimmed(search).empty();
    return store_call("the top titles", [&](sqlite::Database& db) {
        backfill_media_identity(db);
        std::string sql =
            "SELECT COALESCE(NULLIF(media_key, ''), file_key) AS media_key, COALESCE(MAX(NULLIF(media_name, "
            "'')), MAX(NULLIF(file_name, '')), MAX(file_key)) AS media_name, "
            "COALESCE(MAX(NULLIF(folder_name, "
            "'')), '') AS folder_name, SUM(downloads) AS downloads, COUNT(*) AS variants, MAX(last_at) AS "
            "last_at "
            "FROM bot_download_file_stats";
        if (filtered)
            sql += " WHERE qv_casefold(COALESCE(media_name, '') || ' ' || COALESCE(file_name, '') || ' ' || "
                   "COALESCE(folder_name, '') || ' ' || COALESCE(file_key, '')) LIKE ?";
        // GROUP BY 1 means the first output expression, not the stored media_key column, so rows
        // without a key stay separate under their file_key and do not collapse into one group.
        sql += " GROUP BY 1 ORDER BY downloads DESC, last_at DESC, qv_casefold(media_name) LIMIT ?";
        auto query_use = qv::storage::sqlite::kept_statement(db, sql);
        auto& query = *query_use;
        // The limit is parameter 1 without a search and 2 with one; the counter keeps the bindings
        // in step with the optional WHERE. The other lists do the same.
        int at = 1;
        if (filtered)
            query.bind(at++, search_pattern(search));
        query.bind(at, limit);
        return rows_of(query);
    });
}

Result<std::vector<Row>> list_top_downloaded_files(int limit, const std::string& search)
{
    limit = clamp_limit(limit);
    const bool filtered = !trimmed(search).empty();
    // Works on single file rows and needs no media key, so it skips the backfill, writes nothing
    // and can run without the process lock.
    return store_call(
        "the top files",
        [&](sqlite::Database& db) {
            std::string sql =
                "SELECT file_key, channel_id, message_id, file_name, folder_name, downloads, first_at, "
                "last_at FROM bot_download_file_stats";
            if (filtered)
                sql += " WHERE qv_casefold(COALESCE(file_name, '') || ' ' || COALESCE(folder_name, '') || ' "
                       "' || "
                       "COALESCE(file_key, '')) LIKE ?";
            sql += " ORDER BY downloads DESC, last_at DESC, qv_casefold(file_name) LIMIT ?";
            auto query_use = qv::storage::sqlite::kept_statement(db, sql);
            auto& query = *query_use;
            int at = 1;
            if (filtered)
                query.bind(at++, search_pattern(search));
            query.bind(at, limit);
            return rows_of(query);
        },
        Lock::none);
}

namespace {

// The shared query of the two user rankings. Table and column become part of the SQL text and
// cannot be bound, so they must be fixed names, as both callers pass. The column also names the
// count in the result rows. A search matches the name, the username or the id as text.
std::vector<Row> list_users(sqlite::Database& db,
                            const std::string& table,
                            const std::string& column,
                            int limit,
                            const std::string& search)
{
    const bool filtered = !trimmed(search).empty();
    std::string sql = "SELECT user_id, user_name, username, " + column + ", first_at, last_at FROM " + table;
    if (filtered)
        sql += " WHERE qv_casefold(COALESCE(user_name, '') || ' ' || COALESCE(username, '') || ' ' || "
               "CAST(user_id AS TEXT)) LIKE ?";
    sql += " ORDER BY " + column + " DESC, last_at DESC, qv_casefold(user_name) LIMIT ?";
    auto query_use = qv::storage::sqlite::kept_statement(db, sql);
    auto& query = *query_use;
    int at = 1;
    if (filtered)
        query.bind(at++, search_pattern(search));
    query.bind(at, clamp_limit(limit));
    return rows_of(query);
}

} // namespace

Result<std::vector<Row>> list_top_download_users(int limit, const std::string& search)
{
    return store_call(
        "the top users",
        [&](sqlite::Database& db) {
            return list_users(db, "bot_download_user_stats", "downloads", limit, search);
        },
        Lock::none);
}

Result<std::vector<Row>> list_top_stream_users(int limit, const std::string& search)
{
    return store_call(
        "the top stream users",
        [&](sqlite::Database& db) {
            return list_users(db, "bot_stream_user_stats", "streams", limit, search);
        },
        Lock::none);
}

Result<Row> stream_stats_summary()
{
    return store_call(
        "the stream summary",
        [&](sqlite::Database& db) {
            auto query_use = qv::storage::sqlite::kept_statement(
                db,
                "SELECT COUNT(*), COALESCE(SUM(streams), 0), COALESCE(MAX(last_at), '') "
                "FROM bot_stream_user_stats");
            auto& query = *query_use;
            query.executeStep();
            Row out = Row::object();
            out["users"] = query.getColumn(0).getInt64();
            out["streams"] = query.getColumn(1).getInt64();
            out["last_at"] = sqlite::column_text(query.getColumn(2));
            return out;
        },
        Lock::none);
}

// Lists the bot's folder records with their counters from the index. Without an index the folders
// are still listed, with counters left at their initial values; an index read that throws makes
// the whole call an Error.
Result<std::vector<Row>> list_monitored_folder_stats(const std::string& search)
{
    QV_TRY(auto records, get_all_folder_records());
    auto index = index_or_null();
    const std::string needle = text::casefold(trimmed(search));
    std::vector<Row> out;
    try {
        for (const auto& record : records) {
            std::string index_name;
            index::CachedFolderTotals totals;
            if (index) {
                index_name = trimmed(index::any_folder_name(*index, record.id).value_or(std::string()));
                totals = index::folder_counters(*index, record.id);
            }
            const std::string display = trimmed(record.display_name);
            const std::string bot_name = trimmed(record.name);
            // The name shown is the first non-empty of display name, bot name, index name and id.
            // real_name skips the display name at first: display "Film", bot name "" and index
            // name "Movies" give name "Film" and real_name "Movies".
            std::string name = !display.empty()      ? display
                               : !bot_name.empty()   ? bot_name
                               : !index_name.empty() ? index_name
                                                     : record.id;
            std::string real_name = !bot_name.empty() ? bot_name : !index_name.empty() ? index_name : name;
            // The filter runs in memory because the text joins fields from both databases. Both
            // sides are casefolded, and a match on either name, the id or the media type keeps the
            // folder.
            if (!needle.empty()) {
                const std::string hay =
                    text::casefold(name + " " + real_name + " " + record.id + " " + record.media_type);
                if (hay.find(needle) == std::string::npos)
                    continue;
            }
            Row row = Row::object();
            row["id"] = record.id;
            row["name"] = name;
            row["real_name"] = real_name;
            row["media_type"] = record.media_type;
            row["file_count"] = totals.files;
            row["folder_count"] = totals.folders;
            row["total_bytes"] = totals.bytes;
            out.push_back(std::move(row));
        }
    } catch (const std::exception& e) {
        return detail::error_of(e);
    }
    // Sorts by lowercased name, with the id deciding between equal names, so the order does not
    // depend on how the records were read.
    std::stable_sort(out.begin(), out.end(), [](const Row& a, const Row& b) {
        const auto ka = std::pair{text::to_lower(a["name"].get<std::string>()), a["id"].get<std::string>()};
        const auto kb = std::pair{text::to_lower(b["name"].get<std::string>()), b["id"].get<std::string>()};
        return ka < kb;
    });
    return out;
}

namespace testing {
// Lets the backfill run again within one process, for a test that changes the database after the
// flag was set.
void reset_statistics_flags()
{
    backfill_done() = false;
}
} // namespace testing

} // namespace qv::storage::bot
