/*
 * Keeps the skip-intro queue and its results in SQLite: media rows become logical episodes,
 * episodes become jobs, a worker claims a job, and a saved detection gives that job its outcome.
 * The job status is the state they share: claiming moves it from pending to running, and saving a
 * result or setting a status moves it on. Saved results return as samples of their season, from
 * which a template can answer later episodes. The helpers in the anonymous namespace take an open
 * database, so several can run inside one callback; the public functions supply it through
 * on_media_db or immediate_write.
 */
#include "storage/media/skip_intro_store.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "storage/media/library_bots.h"
#include "storage/media/media_call.h"
#include "storage/media/media_rows.h"
#include "storage/media/music.h"
#include "storage/media/skip_intro_review.h"
#include "storage/sqlite/row_json.h"

namespace qv::storage::media {

namespace {

auto logger()
{
    return log::get("media_db");
}

// Keeps "no value" apart from zero: an absent or null field, or a row that is no object, binds SQL
// NULL, while a stored 0 is bound as 0. Columns filled this way must be read with COALESCE
// wherever NULL and a number are compared.
void bind_optional_int(SQLite::Statement& q, int index, const SkipRecord& row, std::string_view key)
{
    const auto it = row.is_object() ? row.find(key) : row.end();
    if (it == row.end() || it->is_null())
        q.bind(index);
    else
        q.bind(index, skip_intro_int(row, key));
}

// The logical episode record's columns; `series_*` and the flags come from the subqueries.
constexpr const char* kLogicalEpisodesSql =
    "WITH meta AS (SELECT DISTINCT item_id FROM media_metadata WHERE item_id IS NOT NULL), "
    "backdrop AS (SELECT DISTINCT item_id FROM media_images WHERE item_id IS NOT NULL "
    "AND type IN ('backdrop', 'thumb', 'still') AND selected = 1 AND (COALESCE(local_path, '') <> '' "
    "OR COALESCE(url_original, '') <> '' OR COALESCE(remote_url, '') <> '' "
    "OR COALESCE(filemanager_message_id, '') <> '')), "
    "part AS (SELECT item_id, channel_id, message_id, "
    "ROW_NUMBER() OVER (PARTITION BY item_id ORDER BY COALESCE(part_index, 0), id) AS rn, "
    "COUNT(*) OVER (PARTITION BY item_id) AS n FROM media_item_parts "
    "WHERE TRIM(COALESCE(channel_id, '')) <> '' AND TRIM(COALESCE(message_id, '')) <> ''), "
    "series AS (SELECT COALESCE(series_key, '') AS sk, MIN(id) AS sid FROM media_items "
    "WHERE library_id = ?1 AND type = 'series' GROUP BY COALESCE(series_key, '')) "
    "SELECT i.id, i.library_id, i.type, i.title, i.original_title, i.sort_title, i.year, i.file_name, "
    "i.original_filename, i.path, i.source_path, i.file_channel_id, i.file_message_id, i.file_id, "
    "i.mtproto_document_id, i.mtproto_access_hash, i.mtproto_file_reference, i.mtproto_dc_id, "
    "i.mtproto_size_bytes, i.mime_type, i.size, i.duration, i.hash, i.season_number, i.episode_number, "
    "COALESCE(i.series_key, '') AS series_key, l.name AS library_name, s.id AS series_id, "
    "COALESCE(NULLIF(s.title, ''), NULLIF(s.file_name, ''), NULLIF(i.series_key, ''), '') AS series_title, "
    "CASE WHEN meta.item_id IS NULL THEN 0 ELSE 1 END AS metadata_ok, "
    "CASE WHEN backdrop.item_id IS NULL THEN 0 ELSE 1 END AS has_backdrop, "
    "part.channel_id AS part_channel_id, part.message_id AS part_message_id, COALESCE(part.n, 0) AS "
    "part_count "
    "FROM media_items i LEFT JOIN media_libraries l ON l.id = i.library_id "
    "LEFT JOIN series ON series.sk = COALESCE(i.series_key, '') LEFT JOIN media_items s ON s.id = series.sid "
    "LEFT JOIN meta ON meta.item_id = i.id LEFT JOIN backdrop ON backdrop.item_id = i.id "
    "LEFT JOIN part ON part.item_id = i.id AND part.rn = 1 "
    "WHERE i.library_id = ?1 AND i.type = 'episode'";

// An integer cell is written in decimal, so an id stored as a number and the same id stored as
// text give the same string. NULL gives an empty string, which the key, channel and score rules
// read as missing.
std::string column_trimmed(const SQLite::Column& c)
{
    if (c.isNull())
        return {};
    if (c.isInteger())
        return std::to_string(c.getInt64());
    // Trimmed straight from SQLite's buffer: one copy a column, on every row of a whole library.
    const char* text = c.getText();
    // The text pointer is fetched before the byte count: SQLite may convert the cell when asked
    // for text, and the count must describe the converted buffer. The copy into a string is needed
    // because that buffer is gone after the next step of the statement.
    return std::string(text::trim_ascii(std::string_view(text, std::size_t(c.getBytes()))));
}

std::int64_t column_int(const SQLite::Column& c)
{
    return c.isNull() ? 0 : c.getInt64();
}

// Column positions of kLogicalEpisodesSql that the key, the channel and the score read.
enum EpisodeColumn : int
{
    // These are zero-based positions in the SELECT list, counted by hand. Inserting a column
    // there, for instance between title (3) and year (6), shifts each later number, and nothing at
    // compile time would notice; append new columns at the end or renumber.
    kId = 0,
    kLibrary = 1,
    kTitle = 3,
    kYear = 6,
    kFileName = 7,
    kFileChannel = 11,
    kFileMessage = 12,
    kMtprotoSize = 18,
    kSize = 20,
    kSeason = 23,
    kEpisode = 24,
    kSeriesKey = 25,
    kLibraryName = 26,
    kSeriesId = 27,
    kSeriesTitle = 28,
    kMetadataOk = 29,
    kHasBackdrop = 30,
    kPartChannel = 31,
    kPartMessage = 32,
    kPartCount = 33,
};

// Reads the row the statement stands on, so executeStep must have returned true and must not be
// called again before this returns. NULL numbers become 0 and NULL texts become empty, so later
// rules need no null tests.
SkipIntroEpisodeFields fields_of(SQLite::Statement& q)
{
    SkipIntroEpisodeFields f;
    f.id = column_int(q.getColumn(kId));
    f.library_id = column_int(q.getColumn(kLibrary));
    f.season_number = column_int(q.getColumn(kSeason));
    f.episode_number = column_int(q.getColumn(kEpisode));
    f.size = column_int(q.getColumn(kSize));
    f.mtproto_size_bytes = column_int(q.getColumn(kMtprotoSize));
    f.metadata_ok = column_int(q.getColumn(kMetadataOk)) != 0;
    f.has_backdrop = column_int(q.getColumn(kHasBackdrop)) != 0;
    f.series_key = column_trimmed(q.getColumn(kSeriesKey));
    f.series_title = column_trimmed(q.getColumn(kSeriesTitle));
    f.title = column_trimmed(q.getColumn(kTitle));
    f.file_name = column_trimmed(q.getColumn(kFileName));
    f.year = column_trimmed(q.getColumn(kYear));
    f.file_channel_id = column_trimmed(q.getColumn(kFileChannel));
    f.file_message_id = column_trimmed(q.getColumn(kFileMessage));
    f.part_channel_id = column_trimmed(q.getColumn(kPartChannel));
    f.part_message_id = column_trimmed(q.getColumn(kPartMessage));
    return f;
}

// Completes a row that has won its logical key. The query must still stand on the row the fields
// were taken from, because the library name, series id and part count are read from it here.
SkipIntroLogicalEpisode episode_row(SQLite::Statement& q, SkipIntroEpisodeFields fields, std::string key)
{
    SkipIntroLogicalEpisode row;
    // The channel choice reads the fields, so it has to come before they are moved into the row on
    // the next line.
    std::tie(row.channel_id, row.message_id) = skip_intro_channel_for_row(fields);
    row.fields = std::move(fields);
    row.library_name = column_trimmed(q.getColumn(kLibraryName));
    if (const auto series = q.getColumn(kSeriesId); !series.isNull())
        row.series_id = series.getInt64();
    row.part_count = column_int(q.getColumn(kPartCount));
    row.logical_episode_key = std::move(key);
    return row;
}

// Reads the episode files of a library once, keeps the best file for each logical key, then sorts
// the survivors by series, season, episode and title. The order matters beyond display:
// enqueue_skip_intro_jobs turns the position in this list into the job priority.
std::vector<SkipIntroLogicalEpisode> logical_episodes_on(sqlite::Database& db, std::int64_t library_id)
{
    SQLite::Statement q(db, kLogicalEpisodesSql);
    q.bind(1, library_id);
    std::vector<SkipIntroLogicalEpisode> kept;
    std::vector<SkipIntroEpisodeScore> scores;
    std::unordered_map<std::string, std::size_t> by_key;
    while (q.executeStep()) {
        auto fields = fields_of(q);
        auto key = skip_intro_logical_key(fields);
        const auto score = skip_intro_episode_score(fields);
        // The map holds the index in kept, not the row. With files A (key x), B (key y) and C (key
        // x), A takes index 0 and B index 1; C finds index 0 and replaces A there only if its
        // score is higher. A file that loses is dropped before its remaining columns are copied.
        // The key is copied into the map, so it can still be moved into the row below.
        const auto [it, fresh] = by_key.try_emplace(key, kept.size());
        if (!fresh && !(score > scores[it->second]))
            continue;
        auto row = episode_row(q, std::move(fields), std::move(key));
        if (fresh) {
            kept.push_back(std::move(row));
            scores.push_back(score);
        } else {
            // kept and scores are parallel: both are replaced at the same index, or the next file
            // with this key would be compared with the score of a row that is no longer there.
            kept[it->second] = std::move(row);
            scores[it->second] = score;
        }
    }

    // Sort keys; series titles repeat, so each is normalised once.
    struct Key
    {
        // Points into series_norm. An unordered_map keeps its elements in place when it rehashes,
        // so the pointer stays valid while more series are added, but the map must outlive the
        // sorting.
        const std::string* series = nullptr;
        std::int64_t season = 0;
        std::int64_t episode = 0;
        std::string title; // normalised only where the keys before it tie
        std::int64_t id = 0;
        std::size_t index = 0;
    };

    std::unordered_map<std::string, std::string> series_norm;
    std::vector<Key> keys;
    keys.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& f = kept[i].fields;
        // The grouping text is the series title, or the series key when the title is empty. Two
        // series with the same title therefore sort as one group here, although their logical keys
        // may differ.
        const auto& series = f.series_title.empty() ? f.series_key : f.series_title;
        auto found = series_norm.find(series);
        if (found == series_norm.end())
            found = series_norm.emplace(series, normalize_text_key(series)).first;
        keys.push_back({&found->second, f.season_number, f.episode_number, {}, f.id, i});
    }
    // Compares only series, season and episode. The sort below uses it in both directions: when
    // neither of two rows comes before the other, they tie and the id decides, which makes the
    // result independent of the order SQLite returned the rows in.
    const auto head = [](const Key& a, const Key& b) {
        return std::tie(*a.series, a.season, a.episode) < std::tie(*b.series, b.season, b.episode);
    };
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        return head(a, b) || (!head(b, a) && a.id < b.id);
    });
    // Walks the runs of rows that tie on series, season and episode. If positions 0 to 2 share
    // season 1 with episode 0 and position 3 is episode 1, the first run is i = 0, j = 3, and the
    // next begins at 3. Comparing with head(keys[i], keys[j]) alone is enough because the list is
    // already sorted.
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i + 1;
        while (j < keys.size() && !head(keys[i], keys[j]))
            ++j;
        // A run of one needs no title, so normalising is paid for only where it can change the
        // order. Within a longer run the title decides, then the id; an episode without a title is
        // sorted by its file name.
        if (j - i > 1) {
            for (std::size_t k = i; k < j; ++k) {
                const auto& f = kept[keys[k].index].fields;
                keys[k].title = normalize_text_key(f.title.empty() ? f.file_name : f.title);
            }
            std::sort(
                keys.begin() + std::ptrdiff_t(i),
                keys.begin() + std::ptrdiff_t(j),
                [](const Key& a, const Key& b) { return std::tie(a.title, a.id) < std::tie(b.title, b.id); });
        }
        i = j;
    }
    // Only the light keys were sorted; the rows are now moved out in that order. Each index occurs
    // once in keys, so no row is moved from twice, and kept must not be read after this.
    std::vector<SkipIntroLogicalEpisode> out;
    out.reserve(kept.size());
    for (const auto& k : keys)
        out.push_back(std::move(kept[k.index]));
    return out;
}

std::optional<SkipRecord> job_row(sqlite::Database& db, std::int64_t job_id)
{
    SQLite::Statement q(db, "SELECT * FROM skip_intro_jobs WHERE id = ?");
    q.bind(1, job_id);
    if (!q.executeStep())
        return std::nullopt;
    return sqlite::row_ordered_json(q);
}

/// The claimed job as the worker sees it: running, with the error it had before the claim.
std::optional<SkipRecord> mark_running(sqlite::Database& db, SkipRecord job)
{
    // One stamp is used for both the table and the returned record, so the caller sees the same
    // updated_at as the database.
    const auto stamp = now_iso();
    SQLite::Statement up(db,
                         "UPDATE skip_intro_jobs SET status = 'running', updated_at = ?, last_error = NULL "
                         "WHERE id = ? AND status = 'pending'");
    up.bind(1, stamp);
    up.bind(2, skip_intro_int(job, "id"));
    // exec returns the number of changed rows. Zero means the job was no longer pending, or is
    // gone, and the caller gets no job instead of one that somebody else holds. The status test in
    // the WHERE clause is what makes the claim exclusive.
    if (up.exec() == 0)
        return std::nullopt;
    job["status"] = "running";
    job["updated_at"] = stamp;
    return job;
}

// Sorts the primary results of a library into the quality categories. Rows whose status fits no
// category still count in total: with 3 certain, 1 doubtful and 1 unclassified the total is 5
// while the categories add up to 4. All categories start at 0, so readers find each name even for
// an empty library.
SkipRecord quality_on(sqlite::Database& db, std::int64_t library_id)
{
    SkipRecord quality{{"certain", 0}, {"near", 0}, {"doubtful", 0}, {"not_found", 0}, {"total", 0}};
    SQLite::Statement q(
        db, "SELECT status, confidence FROM skip_intro_results WHERE library_id = ? AND is_primary = 1");
    q.bind(1, library_id);
    std::int64_t total = 0;
    while (q.executeStep()) {
        ++total;
        const auto category = skip_intro_quality_category(
            sqlite::column_text(q.getColumn(0)), q.getColumn(1).isNull() ? 0.0 : q.getColumn(1).getDouble());
        if (!category.empty())
            quality[std::string(category)] = quality[std::string(category)].get<std::int64_t>() + 1;
    }
    quality["total"] = total;
    return quality;
}

// The statement must take the library id as its first parameter and return the count in its first
// column. Further parameters are not bound here, so they would count as NULL.
std::int64_t count_on(sqlite::Database& db, const char* sql, std::int64_t library_id)
{
    SQLite::Statement q(db, sql);
    q.bind(1, library_id);
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

/// series_count, season_count, episode_count, jobs and result_quality: what snapshot and live counters share.
SkipRecord counts_on(sqlite::Database& db, std::int64_t library_id)
{
    SkipRecord out = SkipRecord::object();
    out["series_count"] =
        count_on(db, "SELECT COUNT(*) FROM media_items WHERE library_id = ? AND type = 'series'", library_id);
    out["season_count"] =
        count_on(db, "SELECT COUNT(*) FROM media_items WHERE library_id = ? AND type = 'season'", library_id);
    // Counts episodes, not files. Two files of series "abc", season 1, episode 3 both give
    // "abc:s1:e3" and count once. Without a positive episode number the hash identifies the file,
    // then the file name, then the row id, so a file with hash "h1" gives "unnumbered:abc:1:h1"
    // and does not merge with a numbered episode.
    out["episode_count"] = count_on(db,
                                    "SELECT COUNT(DISTINCT CASE WHEN COALESCE(episode_number, 0) > 0 THEN "
                                    "COALESCE(series_key, '') || ':s' "
                                    "|| COALESCE(season_number, 0) || ':e' || episode_number ELSE "
                                    "'unnumbered:' || COALESCE(series_key, '') "
                                    "|| ':' || COALESCE(season_number, 0) || ':' || COALESCE(NULLIF(hash, "
                                    "''), NULLIF(file_name, ''), id) END) "
                                    "FROM media_items WHERE library_id = ? AND type = 'episode'",
                                    library_id);
    SkipRecord jobs = SkipRecord::object();
    // A job with a NULL or empty status is reported under pending. The record keeps insertion
    // order, so the ORDER BY also fixes the order of the names in the resulting JSON.
    SQLite::Statement q(db,
                        "SELECT COALESCE(NULLIF(status, ''), 'pending'), COUNT(*) FROM skip_intro_jobs "
                        "WHERE library_id = ? GROUP BY 1 ORDER BY 1");
    q.bind(1, library_id);
    while (q.executeStep())
        jobs[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    out["jobs"] = std::move(jobs);
    out["result_quality"] = quality_on(db, library_id);
    return out;
}

// Gathers the channels of main files and of parts. The ids are trimmed before the UNION, so an id
// with stray blanks and the same id without them become one entry. The value "qvmulti" is left
// out, because it marks a virtual multipart reference and not a channel that can be read.
std::vector<std::string> episode_channels_on(sqlite::Database& db, std::int64_t library_id)
{
    SQLite::Statement q(db,
                        "SELECT c FROM (SELECT TRIM(file_channel_id) AS c FROM media_items "
                        "WHERE library_id = ?1 AND type = 'episode' UNION SELECT TRIM(p.channel_id) FROM "
                        "media_item_parts p JOIN media_items i ON i.id = p.item_id "
                        "WHERE i.library_id = ?1 AND i.type = 'episode') "
                        "WHERE COALESCE(c, '') <> '' AND c <> 'qvmulti' ORDER BY c");
    q.bind(1, library_id);
    std::vector<std::string> out;
    while (q.executeStep())
        out.push_back(q.getColumn(0).getString());
    return out;
}

double detection_real(const SkipRecord& detection, std::string_view key)
{
    return skip_intro_real(detection, key);
}

std::string fallback_text(const SkipRecord& row, std::string_view key, std::string_view fallback)
{
    auto value = skip_intro_text(row, key);
    return value.empty() ? std::string(fallback) : value;
}

// Gives the shortest decimal text that reads back as the same number, so 12.5 becomes "12.5". The
// text goes into the template hash, so another format would change the hashes of equal times.
std::string number_text(double value)
{
    return fmt::format("{}", value);
}

// Returns the results of the job's season that can serve as samples, newest first, which is the
// order the template and profile rules expect. Only primary results that are detected or approved
// and reach min_confidence qualify; those with method season-template or mock are excluded.
std::vector<SkipRecord>
real_samples_on(sqlite::Database& db, const SkipRecord& job, double min_confidence, std::int64_t limit)
{
    const auto library = skip_intro_int(job, "library_id");
    const auto series_key = skip_intro_text(job, "series_key");
    const auto season = skip_intro_int(job, "season_number");
    // Samples are tied to one season of one series. Without a library, a series key or a positive
    // season number there is no such group, and an empty list is returned before the database is
    // asked.
    if (library <= 0 || series_key.empty() || season <= 0)
        return {};
    // The job's own logical episode is excluded, so measuring an episode again cannot use its
    // earlier result as evidence. The LEFT JOIN keeps a result whose media row is gone: its
    // episode_duration is then NULL and its sample_episode_number is 0.
    SQLite::Statement q(
        db,
        "SELECT r.*, m.duration AS episode_duration, COALESCE(m.episode_number, 0) "
        "AS sample_episode_number FROM skip_intro_results r LEFT JOIN media_items m "
        "ON m.id = r.episode_id WHERE r.library_id = ? AND r.is_primary = 1 "
        "AND COALESCE(r.series_key, '') = ? AND COALESCE(r.season_number, 0) = ? "
        "AND COALESCE(r.logical_episode_key, '') <> ? AND r.status IN ('detected', 'approved') "
        "AND COALESCE(r.confidence, 0) >= ? "
        "AND COALESCE(r.method, '') NOT IN ('season-template', 'mock') "
        "ORDER BY r.updated_at DESC, r.id DESC LIMIT ?");
    q.bind(1, library);
    q.bind(2, series_key);
    q.bind(3, season);
    q.bind(4, skip_intro_text(job, "logical_episode_key"));
    q.bind(5, min_confidence);
    // A limit of zero or less means the default of 16, not "no rows" or "no limit".
    q.bind(6, limit > 0 ? limit : 16);
    std::vector<SkipRecord> out;
    while (q.executeStep())
        out.push_back(sqlite::row_ordered_json(q));
    return out;
}

// Looks for the length of the job's episode by episode_id, then by media_id, and falls back on the
// job's own duration when there is no id or no such media row. A media row with a NULL duration
// gives 0 without that fallback; the length test treats 0 as unknown and lets the template pass.
double current_duration_on(sqlite::Database& db, const SkipRecord& job)
{
    auto item = skip_intro_int(job, "episode_id");
    if (item == 0)
        item = skip_intro_int(job, "media_id");
    if (item == 0)
        return skip_intro_real(job, "duration");
    SQLite::Statement q(db, "SELECT duration FROM media_items WHERE id = ?");
    q.bind(1, item);
    if (!q.executeStep())
        return skip_intro_real(job, "duration");
    return q.getColumn(0).isNull() ? 0.0 : q.getColumn(0).getDouble();
}

// Tries two templates on the same samples: a strict one over a wider set, then a looser one over
// the three newest. The second helps a season whose older episodes disagree with the recent ones.
std::optional<SkipRecord>
candidate_on(sqlite::Database& db, const SkipRecord& job, const SkipIntroCandidateOptions& options)
{
    // At most 12 samples are read, so a min_samples above 12 never yields a candidate. The size is
    // cast to a signed type so that it compares correctly with the signed option.
    auto samples = real_samples_on(db, job, options.min_confidence, 12);
    if (std::int64_t(samples.size()) < options.min_samples)
        return std::nullopt;
    const double duration = current_duration_on(db, job);
    const auto first = [&](std::size_t n) {
        return std::vector<SkipRecord>(samples.begin(),
                                       samples.begin() + std::ptrdiff_t(std::min(n, samples.size())));
    };
    SkipIntroTemplateOptions season;
    season.current_duration = duration;
    season.max_end_spread_s = options.max_end_spread_s;
    season.max_start_spread_s = options.max_start_spread_s;
    season.min_confidence = options.min_confidence;
    // Uses at least the 6 newest samples if there are that many. With 9 samples and min_samples 2
    // it takes 6; with min_samples 8 it takes 8; with only 4 samples it takes all 4.
    if (auto found = skip_intro_template_from_samples(
            first(std::size_t(std::max<std::int64_t>(options.min_samples, 6))), season))
        return found;
    // The rolling template is built on exactly three samples; with fewer, a failed season template
    // is the final answer.
    if (samples.size() < 3)
        return std::nullopt;
    // Starts as a copy, so the duration and the confidence limit stay the caller's. The spreads do
    // not: they become 24 s for the end and 30 s for the start whatever the options say. The
    // episode number is passed only here, since the season template leaves it at 0.
    SkipIntroTemplateOptions rolling = season;
    rolling.max_end_spread_s = 24.0;
    rolling.max_start_spread_s = 30.0;
    rolling.template_kind = kRollingSeasonTemplateKind;
    rolling.current_episode_number = skip_intro_int(job, "episode_number");
    return skip_intro_template_from_samples(first(3), rolling);
}

} // namespace

// Gives access to the exact text that the listing runs. The library id is bound to ?1, which
// occurs twice in the statement but needs one bind.
const char* skip_intro_logical_episodes_statement()
{
    return kLogicalEpisodesSql;
}

Result<std::vector<SkipIntroLogicalEpisode>> list_skip_intro_logical_episodes(const MediaDb& media,
                                                                              std::int64_t library_id)
{
    if (library_id <= 0)
        return std::vector<SkipIntroLogicalEpisode>{};
    return on_media_db(media, [&](sqlite::Database& db) { return logical_episodes_on(db, library_id); });
}

// Creates or refreshes one job per logical episode. Listing the episodes and writing the jobs
// happen in the same immediate_write callback, so the jobs match the media rows that were read.
Result<SkipIntroEnqueueCounts> enqueue_skip_intro_jobs(const MediaDb& media, std::int64_t library_id)
{
    SkipIntroEnqueueCounts counts;
    QV_TRY_VOID(immediate_write(media, "enqueue_skip_intro_jobs", [&](sqlite::Database& db) {
        // Set back at the start of the callback, so that the counts describe one pass even if the
        // callback is run more than once.
        counts = {};
        const auto episodes = logical_episodes_on(db, library_id);
        const auto stamp = now_iso();
        SQLite::Statement exists(
            db, "SELECT 1 FROM skip_intro_jobs WHERE library_id = ? AND logical_episode_key = ?");
        // An existing job takes the new episode data and priority but keeps its created_at, resume
        // offset and counters. Jobs with one of the five listed outcomes keep their status, so
        // enqueueing again does not measure them again; any other status, failed among them,
        // becomes pending. The conflict clause requires a unique index over library_id and
        // logical_episode_key.
        SQLite::Statement up(
            db,
            "INSERT INTO skip_intro_jobs (library_id, library_name, series_id, series_key, series_title, "
            "season_number, episode_id, logical_episode_key, episode_title, episode_number, media_id, "
            "channel_id, "
            "message_id, status, priority, resume_offset, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?7, ?11, ?12, 'pending', ?13, 0, ?14, ?14) "
            "ON CONFLICT (library_id, logical_episode_key) DO UPDATE SET library_name = "
            "excluded.library_name, "
            "series_id = excluded.series_id, series_key = excluded.series_key, series_title = "
            "excluded.series_title, "
            "season_number = excluded.season_number, episode_id = excluded.episode_id, "
            "episode_title = excluded.episode_title, episode_number = excluded.episode_number, "
            "media_id = excluded.media_id, channel_id = excluded.channel_id, message_id = "
            "excluded.message_id, "
            "priority = excluded.priority, updated_at = excluded.updated_at, "
            "status = CASE WHEN status IN ('detected', 'low_confidence', 'approved', 'rejected', "
            "'fallback_required') THEN status ELSE 'pending' END");
        std::int64_t position = 0;
        for (const auto& row : episodes) {
            const auto& f = row.fields;
            exists.reset();
            exists.bind(1, library_id);
            exists.bind(2, row.logical_episode_key);
            // Created or updated by whether the row was there: a second enqueue in the same second as the
            // first must not count its jobs as new.
            const bool existed = exists.executeStep();
            up.reset();
            up.bind(1, library_id);
            up.bind(2, row.library_name);
            // The NULL must be bound explicitly. reset rewinds the statement but keeps its
            // bindings, so without the else branch an episode without a series would inherit the
            // series_id of the row before it.
            if (row.series_id)
                up.bind(3, *row.series_id);
            else
                up.bind(3);
            up.bind(4, f.series_key);
            up.bind(5, f.series_title.empty() ? f.series_key : f.series_title);
            up.bind(6, f.season_number);
            up.bind(7, f.id);
            up.bind(8, row.logical_episode_key);
            up.bind(9, f.title.empty() ? f.file_name : f.title);
            up.bind(10, f.episode_number);
            up.bind(11, row.channel_id);
            up.bind(12, row.message_id);
            // Turns the list order into queue order: the first episode gets 100, the third 102.
            // claim_skip_intro_job sorts by this value within a season, so episodes are taken in
            // the order of the listing.
            up.bind(13, 100 + position++);
            up.bind(14, stamp);
            if (up.exec() > 0)
                ++(existed ? counts.updated : counts.created);
        }
        counts.total = std::int64_t(episodes.size());
    }));
    return counts;
}

// Puts running jobs back in the queue, for one library or for all. No age is tested, so a job that
// a worker is still busy with is reset too; call this when no worker is active in that range, such
// as before the workers start.
Result<std::int64_t> reset_stale_skip_intro_jobs(const MediaDb& media, std::optional<std::int64_t> library_id)
{
    std::int64_t changed = 0;
    QV_TRY_VOID(immediate_write(media, "reset_stale_skip_intro_jobs", [&](sqlite::Database& db) {
        // The two statements differ only in the library condition, placed last so that parameters
        // 1 and 2 mean the same in both. Parameter 3 exists only in the first form and may be
        // bound only there.
        SQLite::Statement q(db,
                            library_id ? "UPDATE skip_intro_jobs SET status = 'pending', last_error = ?, "
                                         "updated_at = ? WHERE status = 'running' AND library_id = ?"
                                       : "UPDATE skip_intro_jobs SET status = 'pending', last_error = ?, "
                                         "updated_at = ? WHERE status = 'running'");
        q.bind(1, "Ripreso dopo interruzione o crash");
        q.bind(2, now_iso());
        if (library_id)
            q.bind(3, *library_id);
        changed = q.exec();
    }));
    return changed;
}

// Takes the next pending job that the given channels can serve and marks it running. An empty
// result is no error: nothing is waiting, or nothing fits the channels.
Result<std::optional<SkipRecord>> claim_skip_intro_job(const MediaDb& media,
                                                       std::int64_t library_id,
                                                       const std::vector<std::string>& channel_ids)
{
    // Blank entries are dropped. If none remain, the channel filter is left out altogether, so an
    // empty list means "any channel" and not "no channel".
    std::vector<std::string> channels;
    for (const auto& c : channel_ids)
        if (auto t = std::string(text::trim_ascii(c)); !t.empty())
            channels.push_back(std::move(t));
    std::optional<SkipRecord> claimed;
    QV_TRY_VOID(immediate_write(media, "claim_skip_intro_job", [&](sqlite::Database& db) {
        claimed.reset();
        std::string sql = "SELECT * FROM skip_intro_jobs WHERE library_id = ? AND status = 'pending'";
        // A job without a channel matches every caller. With two channels the clause holds two
        // placeholders, bound as parameters 2 and 3, because parameter 1 is the library.
        if (!channels.empty())
            sql += " AND (channel_id IS NULL OR TRIM(channel_id) = '' OR channel_id IN (" +
                   sqlite::placeholders(channels.size()) + "))";
        // Orders by series, then season, then priority, so a season is worked through before the
        // next one starts. That lets its first results serve as samples for the rest.
        sql += " ORDER BY series_key COLLATE NOCASE, COALESCE(season_number, 0), priority, id LIMIT 1";
        SQLite::Statement q(db, sql);
        q.bind(1, library_id);
        for (std::size_t i = 0; i < channels.size(); ++i)
            q.bind(int(i) + 2, channels[i]);
        if (!q.executeStep())
            return;
        auto job = sqlite::row_ordered_json(q);
        // Ends the read before mark_running updates the same table. The job was copied into a
        // record one line earlier, so nothing of the cursor is needed any more.
        q.reset();
        claimed = mark_running(db, std::move(job));
    }));
    return claimed;
}

// Claims one chosen job, for callers that picked it themselves. A job that is missing or not
// pending gives an empty result, which callers must treat as "someone else has it or it is
// finished".
Result<std::optional<SkipRecord>> claim_skip_intro_job_by_id(const MediaDb& media, std::int64_t job_id)
{
    if (job_id <= 0)
        return std::optional<SkipRecord>{};
    std::optional<SkipRecord> claimed;
    QV_TRY_VOID(immediate_write(media, "claim_skip_intro_job_by_id", [&](sqlite::Database& db) {
        claimed.reset();
        auto job = job_row(db, job_id);
        if (job && skip_intro_text(*job, "status") == "pending")
            claimed = mark_running(db, std::move(*job));
    }));
    return claimed;
}

// Sets a job's status without checking which status it had, so the caller is responsible for a
// sensible transition. The request and byte numbers are added to the stored ones: pass what this
// step used, not a running total. An empty error text overwrites the previous error, and an
// unknown id changes nothing but still succeeds.
Result<void> set_skip_intro_job_status(const MediaDb& media,
                                       std::int64_t job_id,
                                       std::string_view status,
                                       const SkipIntroJobUpdate& update)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        // The numbered parameters let both forms share binds 1 to 6; ?7 is present only when a
        // resume offset is given. Without one, the stored offset is kept, so leaving it unset is
        // different from setting it to 0.
        SQLite::Statement q(
            db,
            update.resume_offset
                ? "UPDATE skip_intro_jobs SET status = ?1, last_error = ?2, request_count = "
                  "COALESCE(request_count, 0) + ?3, bytes_downloaded = COALESCE(bytes_downloaded, "
                  "0) + ?4, updated_at = ?5, resume_offset = ?7 WHERE id = ?6"
                : "UPDATE skip_intro_jobs SET status = ?1, last_error = ?2, request_count = "
                  "COALESCE(request_count, 0) + ?3, bytes_downloaded = COALESCE(bytes_downloaded, "
                  "0) + ?4, updated_at = ?5 WHERE id = ?6");
        const auto trimmed = text::trim_ascii(status);
        // A blank status is stored as pending, which returns the job to the queue.
        q.bind(1, trimmed.empty() ? std::string("pending") : std::string(trimmed));
        q.bind(2, skip_intro_error_text(update.error));
        q.bind(3, update.request_count);
        q.bind(4, update.bytes_downloaded);
        q.bind(5, now_iso());
        q.bind(6, job_id);
        if (update.resume_offset)
            q.bind(7, *update.resume_offset);
        q.exec();
    });
}

// Records the start of an attempt on a job and returns the row id, which finish_skip_intro_run
// needs to close it. The job's own status is not touched here.
Result<std::int64_t> start_skip_intro_run(const MediaDb& media,
                                          std::int64_t job_id,
                                          std::string_view worker_account_id,
                                          std::string_view method,
                                          std::string_view detector_version,
                                          std::string_view channel_id)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement q(db,
                            "INSERT INTO skip_intro_runs (job_id, worker_account_id, channel_id, method, "
                            "detector_version, started_at) VALUES (?, ?, ?, ?, ?, ?)");
        q.bind(1, job_id);
        q.bind(2, std::string(worker_account_id));
        q.bind(3, std::string(channel_id));
        q.bind(4, std::string(method));
        q.bind(5, std::string(detector_version));
        q.bind(6, now_iso());
        q.exec();
        // Must be read on the same connection and before any other insert, as SQLite remembers
        // only the latest row id.
        return db.getLastInsertRowid();
    });
}

// Closes a run with its final figures. Unlike set_skip_intro_job_status, it replaces the request
// and byte counts, so these are totals for the run. A blank method or detector version keeps the
// one given at the start.
Result<void> finish_skip_intro_run(const MediaDb& media, std::int64_t run_id, const SkipIntroRunEnd& end)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement q(db,
                            "UPDATE skip_intro_runs SET outcome = ?, error = ?, request_count = ?, "
                            "bytes_downloaded = ?, analyzed_seconds = ?, finished_at = ?, "
                            "method = COALESCE(NULLIF(?, ''), method), "
                            "detector_version = COALESCE(NULLIF(?, ''), detector_version) WHERE id = ?");
        q.bind(1, end.outcome);
        q.bind(2, skip_intro_error_text(end.error));
        q.bind(3, end.request_count);
        q.bind(4, end.bytes_downloaded);
        q.bind(5, end.analyzed_seconds);
        q.bind(6, now_iso());
        q.bind(7, std::string(text::trim_ascii(end.method)));
        q.bind(8, std::string(text::trim_ascii(end.detector_version)));
        q.bind(9, run_id);
        q.exec();
    });
}

// Writes a log event, taking library, series, season and episode from the context and filling gaps
// from the job. The stored context_json stays as the caller gave it; values found through the job
// go only into the columns. A context that is no object counts as empty.
Result<std::int64_t> append_skip_intro_event(const MediaDb& media,
                                             std::optional<std::int64_t> job_id,
                                             std::string_view level,
                                             std::string_view message,
                                             const SkipRecord& context)
{
    static constexpr const char* kKeys[] = {"library_id", "series_id", "season_number", "episode_id"};
    SkipRecord ctx = context.is_object() ? context : SkipRecord::object();
    std::map<std::string, SkipRecord> values;
    for (const char* key : kKeys)
        if (ctx.contains(key) && !ctx[key].is_null())
            values[key] = ctx[key];
    const bool has_job = job_id && *job_id > 0;
    return on_media_db(media, [&](sqlite::Database& db) {
        // The job is looked up only when the library, season or episode is missing. A missing
        // series_id alone does not cause a lookup, but is filled in when one takes place. Values
        // from the context win over those of the job.
        if (has_job && (!values.contains("library_id") || !values.contains("season_number") ||
                        !values.contains("episode_id"))) {
            try {
                if (const auto job = job_row(db, *job_id))
                    for (const char* key : kKeys)
                        if (!values.contains(key) && job->contains(key) && !(*job)[key].is_null())
                            values[key] = (*job)[key];
            } catch (const std::exception& e) {
                // Failing to enrich an event must not lose the event: the insert below still runs,
                // with NULL in the columns that stayed unknown.
                logger()->debug("Lookup job skip intro per evento fallito: {}", e.what());
            }
        }
        SQLite::Statement q(
            db,
            "INSERT INTO skip_intro_events (job_id, library_id, series_id, season_number, "
            "episode_id, level, message, context_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (has_job)
            q.bind(1, *job_id);
        else
            q.bind(1);
        int i = 2;
        // Binds parameters 2 to 5, so the order of kKeys must match the column order of the
        // INSERT. Wrapping each value in a small record lets skip_intro_int convert it, so both 12
        // and "12" are stored as 12.
        for (const char* key : kKeys) {
            const auto it = values.find(key);
            if (it == values.end())
                q.bind(i++);
            else
                q.bind(i++, skip_intro_int(SkipRecord{{"v", it->second}}, "v"));
        }
        const auto lvl = text::trim_ascii(level);
        q.bind(6, lvl.empty() ? std::string("info") : std::string(lvl));
        q.bind(7, std::string(message));
        q.bind(8, skip_intro_json_text(ctx));
        q.bind(9, now_iso());
        q.exec();
        return db.getLastInsertRowid();
    });
}

Result<std::vector<SkipRecord>>
list_skip_intro_worker_accounts(const MediaDb& media, std::int64_t library_id, const LibraryBotSync& sync)
{
    // Refreshing the bots is optional: if it fails, the reason is logged and the list is built
    // from the rows already stored.
    if (sync)
        if (auto done = sync(); !done.ok())
            logger()->debug("Sync bot libreria saltato durante Skip Intro Radar: {}", done.error().message);
    // Read once for the library and attached to every account below, so the list says which
    // channels the library uses, not what a single bot can reach.
    QV_TRY(auto channels, library_channel_ids(media, library_id));
    return on_media_db(media, [&](sqlite::Database& db) {
        // NULL in an enabled or configured column counts as yes; only an explicit other value
        // hides the bot. Primary bots come first, then lower priority numbers.
        SQLite::Statement q(
            db,
            "SELECT l.bot_key, l.is_primary, l.priority, l.channel_status, b.username, b.label, "
            "b.token_hint, b.last_status FROM media_library_bot_links l JOIN media_library_bots b "
            "ON b.bot_key = l.bot_key WHERE l.library_id = ? AND COALESCE(l.enabled, 1) = 1 "
            "AND COALESCE(b.enabled, 1) = 1 AND COALESCE(b.configured, 1) = 1 "
            "ORDER BY l.is_primary DESC, l.priority ASC, COALESCE(b.label, '') COLLATE NOCASE");
        q.bind(1, library_id);
        std::vector<SkipRecord> out;
        while (q.executeStep()) {
            const auto text = [&](int i) {
                return std::string(text::trim_ascii(sqlite::column_text(q.getColumn(i))));
            };
            if (text(3) == "invalid")
                continue;
            const auto key = text(0);
            // Takes the first non-empty text of username, label and token hint, which are columns
            // 4, 5 and 6. If all three are empty, the first 10 characters of the bot key serve as
            // the label.
            std::string label = text(4);
            for (int i : {5, 6})
                if (label.empty())
                    label = text(i);
            if (label.empty())
                label = key.substr(0, 10);
            // A priority of NULL or 0 counts as not set and is reported as 100.
            const auto priority = q.getColumn(2).isNull() ? 0 : q.getColumn(2).getInt64();
            out.push_back(
                SkipRecord{{"account_id", key},
                           {"bot_key", key},
                           {"label", label},
                           {"kind", "library_bot"},
                           {"is_primary", !q.getColumn(1).isNull() && q.getColumn(1).getInt64() != 0},
                           {"priority", priority == 0 ? 100 : priority},
                           {"channel_status", text(3).empty() ? std::string("unknown") : text(3)},
                           {"last_status", text(7).empty() ? std::string("unknown") : text(7)},
                           {"channels", channels}});
        }
        return out;
    });
}

// Builds the overview of a library in separate database calls: first the library with its counts,
// then the accounts, then the completed seasons. Changes made between the calls can show in the
// later parts only. An error in any call is returned instead of a partial snapshot.
Result<SkipRecord>
skip_intro_library_snapshot(const MediaDb& media, std::int64_t library_id, const LibraryBotSync& sync)
{
    QV_TRY(auto snapshot, on_media_db(media, [&](sqlite::Database& db) -> SkipRecord {
               SQLite::Statement lib(db, "SELECT * FROM media_libraries WHERE id = ?");
               lib.bind(1, library_id);
               if (!lib.executeStep())
                   return SkipRecord::object();
               auto library = sqlite::row_ordered_json(lib);
               SkipRecord out{{"library", library},
                              {"library_id", library_id},
                              {"library_name", skip_intro_text(library, "name")},
                              {"library_type", skip_intro_text(library, "type")}};
               auto counts = counts_on(db, library_id);
               const auto channels = episode_channels_on(db, library_id);
               out["series_count"] = counts["series_count"];
               out["season_count"] = counts["season_count"];
               out["episode_count"] = counts["episode_count"];
               out["channel_count"] = channels.size();
               out["channels"] = channels;
               out["jobs"] = counts["jobs"];
               out["result_quality"] = counts["result_quality"];
               return out;
           }));
    // An unknown library leaves an empty object. It is returned here, before the bot sync and the
    // other queries run for nothing.
    if (snapshot.empty())
        return snapshot;
    QV_TRY(auto accounts, list_skip_intro_worker_accounts(media, library_id, sync));
    snapshot["accounts"] = accounts;
    QV_TRY(auto seasons, list_skip_intro_completed_seasons(media, library_id));
    SkipRecord list = SkipRecord::array();
    for (auto& s : seasons)
        list.push_back(std::move(s));
    snapshot["completed_seasons"] = std::move(list);
    return snapshot;
}

// Returns the counts that can be polled while jobs run: those shared with the snapshot, plus the
// finished series and seasons.
Result<SkipRecord> skip_intro_live_stats(const MediaDb& media, std::int64_t library_id)
{
    if (library_id <= 0)
        return SkipRecord::object();
    return on_media_db(media, [&](sqlite::Database& db) {
        auto out = counts_on(db, library_id);
        const auto terminal = skip_intro_terminal_sql();
        // A series is complete when none of its jobs is outside the terminal statuses. One with a
        // detected and a failed job counts; a single pending or running job makes the sum 1 and
        // excludes it. A NULL status falls into ELSE and counts as unfinished, and a series
        // without jobs does not appear. The concatenated text lives until the whole statement
        // ends, so c_str stays valid for the call.
        out["completed_series_count"] =
            count_on(db,
                     ("SELECT COUNT(*) FROM (SELECT COALESCE(series_key, '') FROM skip_intro_jobs WHERE "
                      "library_id = ? "
                      "GROUP BY COALESCE(series_key, '') HAVING SUM(CASE WHEN status IN " +
                      terminal + " THEN 0 ELSE 1 END) = 0)")
                         .c_str(),
                     library_id);
        out["completed_season_count"] =
            count_on(db,
                     ("SELECT COUNT(*) FROM (SELECT 1 FROM skip_intro_jobs WHERE library_id = ? GROUP BY "
                      "COALESCE(series_key, ''), COALESCE(season_number, 0) HAVING SUM(CASE WHEN status IN " +
                      terminal + " THEN 0 ELSE 1 END) = 0)")
                         .c_str(),
                     library_id);
        return out;
    });
}

// Stores a detection as the primary result of the job's episode, closes the job with the same
// status and, if the season has none for this version, adds a template. The writes share one
// immediate_write callback, and the id of the new result is returned.
Result<std::int64_t>
save_skip_intro_result(const MediaDb& media, const SkipRecord& job, const SkipRecord& detection)
{
    const auto job_id = skip_intro_int(job, "id");
    auto status = skip_intro_text(detection, "status");
    const double confidence = detection_real(detection, "confidence");
    // Without a status the confidence decides: 0.7 gives detected, 0.69 gives low_confidence. A
    // missing confidence reads as 0 and so gives low_confidence.
    if (status.empty())
        status = confidence >= 0.7 ? "detected" : "low_confidence";
    const SkipRecord evidence = detection.contains("evidence") && detection["evidence"].is_object()
                                    ? detection["evidence"]
                                    : SkipRecord::object();
    // Checked before any write, so a refused estimate leaves the job and its earlier result as
    // they were. Mock evidence may still be stored under another status, such as low_confidence.
    if ((status == "detected" || status == "approved") && skip_intro_text(evidence, "mode") == "mock")
        return Error(
            ErrorCode::invalid_argument,
            fmt::format("Job skip intro {}: una stima mock (nessun audio analizzato) non puo' essere "
                        "salvata come {}.",
                        job_id,
                        status));
    const auto library = skip_intro_int(job, "library_id");
    const auto key = skip_intro_text(job, "logical_episode_key");
    const auto series_key = skip_intro_text(job, "series_key");
    const double intro_start = detection_real(detection, "intro_start_s");
    const double intro_end = detection_real(detection, "intro_end_s");
    // A skip time of 0 means "not given" and takes the intro time. With an intro from 30 to 90, a
    // skip start of 32 and no skip end, the stored skip runs from 32 to 90.
    double skip_start = detection_real(detection, "skip_start_s");
    if (skip_start == 0)
        skip_start = intro_start;
    double skip_end = detection_real(detection, "skip_end_s");
    if (skip_end == 0)
        skip_end = intro_end;
    const auto method = fallback_text(detection, "method", "mock");
    const auto version = fallback_text(detection, "version", "mock-v1");
    auto media_id = skip_intro_int(job, "media_id");
    if (media_id == 0)
        media_id = skip_intro_int(job, "episode_id");
    std::int64_t result_id = 0;
    QV_TRY_VOID(immediate_write(media, "save_skip_intro_result", [&](sqlite::Database& db) {
        const auto stamp = now_iso();
        // The earlier primary result is demoted, not deleted, so the history stays. This must come
        // before the insert: run afterwards, it would demote the new row as well, and the counts,
        // which read only primary rows, would lose the episode.
        SQLite::Statement demote(
            db,
            "UPDATE skip_intro_results SET is_primary = 0, updated_at = ? WHERE library_id = ? "
            "AND logical_episode_key = ? AND is_primary = 1");
        demote.bind(1, stamp);
        demote.bind(2, library);
        demote.bind(3, key);
        demote.exec();
        SQLite::Statement ins(
            db,
            "INSERT INTO skip_intro_results (library_id, series_id, series_key, season_number, "
            "episode_id, logical_episode_key, media_id, intro_start_s, intro_end_s, skip_start_s, "
            "skip_end_s, confidence, method, version, evidence_json, status, is_primary, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?)");
        ins.bind(1, library);
        bind_optional_int(ins, 2, job, "series_id");
        ins.bind(3, series_key);
        ins.bind(4, skip_intro_int(job, "season_number"));
        ins.bind(5, skip_intro_int(job, "episode_id"));
        ins.bind(6, key);
        ins.bind(7, media_id);
        ins.bind(8, intro_start);
        ins.bind(9, intro_end);
        ins.bind(10, skip_start);
        ins.bind(11, skip_end);
        ins.bind(12, confidence);
        ins.bind(13, method);
        ins.bind(14, version);
        ins.bind(15, skip_intro_json_text(evidence));
        ins.bind(16, status);
        ins.bind(17, stamp);
        ins.bind(18, stamp);
        ins.exec();
        // Taken right after the result is inserted; the template insert further down would replace
        // the last row id with its own.
        result_id = db.getLastInsertRowid();
        // Request and byte figures of the detection are added to what earlier attempts used, and
        // the last error is cleared.
        SQLite::Statement up(
            db,
            "UPDATE skip_intro_jobs SET status = ?, request_count = COALESCE(request_count, 0) + ?, "
            "bytes_downloaded = COALESCE(bytes_downloaded, 0) + ?, updated_at = ?, last_error = '' "
            "WHERE id = ?");
        up.bind(1, status);
        up.bind(2, skip_intro_int(detection, "request_count"));
        up.bind(3, skip_intro_int(detection, "bytes_downloaded"));
        up.bind(4, stamp);
        up.bind(5, job_id);
        up.exec();
        // Keeps a job without a season apart from season 0: a missing season is looked up as -1,
        // matching the COALESCE in the query. A missing series id is looked up as 0 in the same
        // way.
        const bool has_season = job.contains("season_number") && !job["season_number"].is_null();
        SQLite::Statement tpl(
            db,
            "SELECT 1 FROM skip_intro_templates WHERE COALESCE(series_id, 0) = ? AND "
            "COALESCE(series_key, '') = ? AND COALESCE(season_number, -1) = ? AND version = ?");
        tpl.bind(1, skip_intro_int(job, "series_id"));
        tpl.bind(2, series_key);
        tpl.bind(3, has_season ? skip_intro_int(job, "season_number") : std::int64_t(-1));
        tpl.bind(4, version);
        // The first template for a series, season and version stays; later results do not change
        // it. Returning here only skips the template, as the result and the job are already
        // written.
        if (tpl.executeStep())
            return;
        tpl.reset();
        // The hash is taken over text made of series key, season and skip times, for example
        // "abc:1:30.5:92.25". It identifies these values, not the audio, and a missing season
        // enters as 0.
        const auto hash = crypto::to_hex(crypto::sha1(fmt::format("{}:{}:{}:{}",
                                                                  series_key,
                                                                  skip_intro_int(job, "season_number"),
                                                                  number_text(skip_start),
                                                                  number_text(skip_end))));
        SQLite::Statement add(
            db,
            "INSERT INTO skip_intro_templates (series_id, series_key, season_number, feature_uri, "
            "feature_hash, intro_start_s, intro_end_s, confidence, version, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        bind_optional_int(add, 1, job, "series_id");
        add.bind(2, series_key);
        bind_optional_int(add, 3, job, "season_number");
        add.bind(4, skip_intro_text(evidence, "feature_uri"));
        add.bind(5, hash);
        add.bind(6, intro_start);
        add.bind(7, intro_end);
        add.bind(8, confidence);
        add.bind(9, version);
        add.bind(10, stamp);
        add.bind(11, stamp);
        add.exec();
    }));
    return result_id;
}

Result<std::vector<SkipRecord>> skip_intro_real_sample_rows_for_job(const MediaDb& media,
                                                                    const SkipRecord& job,
                                                                    double min_confidence,
                                                                    std::int64_t limit)
{
    return on_media_db(media,
                       [&](sqlite::Database& db) { return real_samples_on(db, job, min_confidence, limit); });
}

Result<double> skip_intro_current_episode_duration(const MediaDb& media, const SkipRecord& job)
{
    return on_media_db(media, [&](sqlite::Database& db) { return current_duration_on(db, job); });
}

// Counts jobs and finished jobs for the library and, when a job is given, for its series and its
// season. Without a job the series and season fields are absent, not 0.
Result<SkipRecord> skip_intro_progress_counts(const MediaDb& media,
                                              std::int64_t library_id,
                                              const std::optional<SkipRecord>& job)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        const auto terminal = skip_intro_terminal_sql();
        // Runs the same count with an extra condition. The library is always parameter 1, so each
        // bind callback starts at 2 and must bind what its condition contains.
        const auto counted = [&](const std::string& where, const auto& bind) {
            SQLite::Statement q(db,
                                "SELECT COUNT(*), COALESCE(SUM(CASE WHEN status IN " + terminal +
                                    " THEN 1 ELSE 0 END), 0) FROM skip_intro_jobs WHERE library_id = ?" +
                                    where);
            q.bind(1, library_id);
            bind(q);
            // An aggregate without GROUP BY always gives one row, so the result needs no test. SUM
            // over no rows is NULL, which the COALESCE turns into 0.
            q.executeStep();
            return std::pair{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
        };
        SkipRecord out = SkipRecord::object();
        const auto [total, done] = counted("", [](SQLite::Statement&) {});
        out["library_total"] = total;
        out["library_done"] = done;
        if (job) {
            const auto key = skip_intro_text(*job, "series_key");
            const auto season = skip_intro_int(*job, "season_number");
            const auto [st, sd] =
                counted(" AND series_key = ?", [&](SQLite::Statement& q) { q.bind(2, key); });
            const auto [et, ed] =
                counted(" AND series_key = ? AND COALESCE(season_number, 0) = ?", [&](SQLite::Statement& q) {
                    q.bind(2, key);
                    q.bind(3, season);
                });
            out["series_total"] = st;
            out["series_done"] = sd;
            out["season_total"] = et;
            out["season_done"] = ed;
        }
        return out;
    });
}

// Returns what is needed to open a media file. An id that is not positive or not found gives an
// empty object, so callers test for that; in a row that exists, NULL texts become empty and NULL
// numbers 0.
Result<SkipRecord> skip_intro_media_context(const MediaDb& media, std::int64_t media_id)
{
    if (media_id <= 0)
        return SkipRecord::object();
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement q(
            db,
            "SELECT id, duration, source_path, file_name, mime_type, library_id, file_channel_id, "
            "file_message_id FROM media_items WHERE id = ?");
        q.bind(1, media_id);
        SkipRecord out = SkipRecord::object();
        if (!q.executeStep())
            return out;
        const auto text = [&](int i) {
            return q.getColumn(i).isNull() ? std::string() : q.getColumn(i).getString();
        };
        out["id"] = q.getColumn(0).getInt64();
        out["duration"] = q.getColumn(1).isNull() ? 0.0 : q.getColumn(1).getDouble();
        out["source_path"] = text(2);
        out["file_name"] = text(3);
        out["mime_type"] = text(4);
        out["library_id"] = q.getColumn(5).isNull() ? 0 : q.getColumn(5).getInt64();
        out["file_channel_id"] = text(6);
        out["file_message_id"] = text(7);
        return out;
    });
}

Result<std::optional<SkipRecord>> skip_intro_template_candidate_for_job(
    const MediaDb& media, const SkipRecord& job, const SkipIntroCandidateOptions& options)
{
    return on_media_db(media, [&](sqlite::Database& db) { return candidate_on(db, job, options); });
}

// Judges the season on up to 16 samples, while a template candidate reads at most 12, so the
// profile can reflect older episodes that the template no longer sees.
Result<SkipRecord>
skip_intro_season_analysis_for_job(const MediaDb& media, const SkipRecord& job, double min_confidence)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        return skip_intro_season_profile(real_samples_on(db, job, min_confidence, 16));
    });
}

// Applies the season template to the waiting jobs of the seed job's season without measuring them.
// Unless an error ends the batch early, each job read adds to exactly one count: of 5 pending
// jobs, 3 may be applied, 1 skipped and 1 an error.
Result<SkipIntroBatchCounts> apply_skip_intro_template_batch_for_season(const MediaDb& media,
                                                                        const SkipRecord& seed_job,
                                                                        std::int64_t limit)
{
    SkipIntroBatchCounts counts;
    const auto library = skip_intro_int(seed_job, "library_id");
    const auto series_key = skip_intro_text(seed_job, "series_key");
    const auto season = skip_intro_int(seed_job, "season_number");
    if (library <= 0 || series_key.empty() || season <= 0)
        return counts;
    // The list is read up front and nothing is reserved, so another worker may take a job from it
    // in the meantime. The claim in the loop settles that. A limit below 1 is raised to 1.
    QV_TRY(auto pending, on_media_db(media, [&](sqlite::Database& db) {
               SQLite::Statement q(
                   db,
                   "SELECT * FROM skip_intro_jobs WHERE library_id = ? AND status = 'pending' AND "
                   "COALESCE(series_key, '') = ? AND COALESCE(season_number, 0) = ? "
                   "ORDER BY COALESCE(episode_number, 0), id LIMIT ?");
               q.bind(1, library);
               q.bind(2, series_key);
               q.bind(3, season);
               q.bind(4, std::max<std::int64_t>(1, limit));
               std::vector<SkipRecord> out;
               while (q.executeStep())
                   out.push_back(sqlite::row_ordered_json(q));
               return out;
           }));
    for (const auto& job : pending) {
        // Tested before claiming, so a job the template does not fit stays pending and untouched
        // for normal analysis.
        QV_TRY(auto candidate, skip_intro_template_candidate_for_job(media, job));
        if (!candidate) {
            ++counts.skipped;
            continue;
        }
        const auto job_id = skip_intro_int(job, "id");
        QV_TRY(auto claimed, claim_skip_intro_job_by_id(media, job_id));
        if (!claimed) {
            ++counts.skipped;
            continue;
        }
        // Asked again after the claim, because new results may have changed the samples since the
        // first test. The error is not passed straight up here: the job is already running and
        // must first be handed back.
        auto again = skip_intro_template_candidate_for_job(media, *claimed);
        if (!again.ok() || !*again) {
            SkipIntroJobUpdate back;
            back.error = again.ok() ? "Template stagione non piu stabile; analisi normale richiesta."
                                    : "Template batch retry: " + again.error().message;
            // Returns the job to the queue with the reason as its last error. A template that no
            // longer holds counts as skipped, a failed query as an error. If even this update
            // fails, the whole batch stops with that error.
            QV_TRY_VOID(set_skip_intro_job_status(media, job_id, "pending", back));
            ++(again.ok() ? counts.skipped : counts.errors);
            continue;
        }
        const auto& detection = **again;
        auto saved = save_skip_intro_result(media, *claimed, detection);
        Result<std::int64_t> logged =
            saved.ok() ? append_skip_intro_event(
                             media,
                             job_id,
                             "info",
                             "Skip applicato da template stagione in batch.",
                             SkipRecord{{"library_id", library},
                                        {"series_key", series_key},
                                        {"season_number", season},
                                        {"confidence", skip_intro_real(detection, "confidence")},
                                        {"method", fallback_text(detection, "method", "season-template")},
                                        {"batch_template", true}})
                       : Result<std::int64_t>(saved.error());
        if (logged.ok()) {
            ++counts.applied;
            continue;
        }
        logger()->error("Batch template Skip Intro fallito per job {}: {}", job_id, logged.error().message);
        SkipIntroJobUpdate back;
        back.error = "Template batch retry: " + logged.error().message;
        QV_TRY_VOID(set_skip_intro_job_status(media, job_id, "pending", back));
        ++counts.errors;
    }
    return counts;
}

} // namespace qv::storage::media
