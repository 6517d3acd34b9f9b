/*
 * Turns missing-episode rows into the text keys that marks and notes are stored under, and derives
 * the counts from the same fields. The field readers reduce absent, null or oddly typed values to
 * an empty text or 0, so building a key needs no prior validation. Decoration must come before
 * counting, because the counts read the `manual_added` flag that decoration writes.
 */
#include "media/health/missing_episode_keys.h"

#include <tuple>

#include <fmt/format.h>

#include "base/text/unicode.h"
#include "media/inspector/inspector_format.h"

namespace qv::media::health {

namespace {

// Strings are trimmed and integers written in decimal, so an id held as 1399 and one held as "
// 1399 " give the same key part. An object, list or boolean counts as absent.
std::string text_of(const Record& row, const char* key)
{
    if (!row.is_object())
        return {};
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    if (it->is_string())
        return std::string(text::trim_unicode(it->get_ref<const std::string&>()));
    if (it->is_number_integer() || it->is_number_unsigned())
        return std::to_string(it->get<std::int64_t>());
    if (it->is_number_float())
        return inspector::int_or_none(*it) ? std::to_string(*inspector::int_or_none(*it)) : std::string();
    return {};
}

std::int64_t int_of(const Record& row, const char* key)
{
    if (!row.is_object() || !row.contains(key))
        return 0;
    return inspector::int_or_none(row[key]).value_or(0);
}

bool marked(const MarksMap& marks, const std::string& key)
{
    const auto it = marks.find(key);
    return it != marks.end() && it->second.is_object() && !it->second.empty();
}

} // namespace

std::string missing_episode_accounting_key(const Record& row)
{
    std::string identity = text_of(row, "tmdb_id");
    if (identity.empty())
        identity = text_of(row, "series_key");
    if (identity.empty())
        identity = text::to_lower(text_of(row, "series_title")) + "|" + text_of(row, "series_year");
    // Widths are minimums: library 3, TMDB id 1399, season 1, episode 5 give "3|1399|S01|E0005",
    // while episode 12345 is written in full. Marks and notes are looked up by this exact text, so
    // a changed format would orphan the stored entries.
    return fmt::format("{}|{}|S{:02d}|E{:04d}",
                       int_of(row, "library_id"),
                       identity,
                       int_of(row, "season_number"),
                       int_of(row, "episode_number"));
}

std::string missing_episode_series_note_key(const Record& group)
{
    std::string identity;
    if (const auto tmdb = text_of(group, "tmdb_id"); !tmdb.empty())
        identity = "tmdb:" + tmdb;
    else if (const auto key = text_of(group, "series_key"); !key.empty())
        identity = "series:" + key;
    else
        identity =
            "title:" + text::to_lower(text_of(group, "series_title")) + "|" + text_of(group, "series_year");
    return "series|" + std::to_string(int_of(group, "library_id")) + "|" + identity;
}

std::string missing_episode_row_note_key(const Record& row)
{
    return "episode|" + missing_episode_accounting_key(row);
}

std::vector<Record> decorate_missing_episode_rows(const std::vector<Record>& rows, const MarksMap& marks)
{
    std::vector<Record> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        // A row that is not an object becomes an empty one, so the output keeps the length and
        // order of the input.
        Record copy = row.is_object() ? row : Record::object();
        const std::string key = missing_episode_accounting_key(copy);
        copy["accounting_key"] = key;
        copy["manual_added"] = marked(marks, key);
        out.push_back(std::move(copy));
    }
    return out;
}

AccountingCounts missing_episode_accounting_counts(const std::vector<Record>& decorated)
{
    AccountingCounts counts;
    std::map<std::tuple<std::int64_t, std::string, std::string, std::int64_t>, std::int64_t> open;
    for (const auto& row : decorated) {
        // The status is tested before the mark, so a marked future row counts as future and not as
        // resolved.
        if (text_of(row, "status") == "future") {
            ++counts.future;
            continue;
        }
        if (row.is_object() && row.value("manual_added", false)) {
            ++counts.resolved;
            continue;
        }
        ++open[{int_of(row, "library_id"),
                text_of(row, "series_key"),
                text_of(row, "tmdb_id"),
                int_of(row, "season_number")}];
    }
    for (const auto& [group, size] : open)
        counts.active += inspector::counted_open_missing_count(Record(size));
    return counts;
}

} // namespace qv::media::health
