/*
 * Condenses skip-intro jobs and their primary results into season summaries and episode rows, and
 * writes review decisions back. A job and its result are tied by library_id and
 * logical_episode_key, so a change to a result is followed by an update of the jobs under the same
 * pair. The completed-seasons list yields the series key and season number that the other season
 * functions take. From there a single result can be decided by its id, doubtful results can be
 * promoted by comparison with confident ones, or their jobs can go back to pending.
 */
#include "storage/media/skip_intro_review.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <SQLiteCpp/Statement.h>

#include "base/text/unicode.h"
#include "storage/media/media_call.h"
#include "storage/sqlite/row_json.h"

namespace qv::storage::media {

namespace {

// LEFT keeps jobs that have no result yet. The queries count on at most one primary row per
// episode: a second one would repeat the job row, and the season totals would count that job
// twice.
constexpr const char* kPrimaryJoin = "LEFT JOIN skip_intro_results r ON r.library_id = j.library_id "
                                     "AND r.logical_episode_key = j.logical_episode_key AND r.is_primary = 1";

// Keeps the storage class SQLite reports, so an integer id stays a number in the JSON and a NULL
// stays null instead of turning into 0 or an empty string.
SkipRecord or_null(const SQLite::Column& c)
{
    if (c.isNull())
        return nullptr;
    if (c.isInteger())
        return c.getInt64();
    if (c.isFloat())
        return c.getDouble();
    return c.getString();
}

double real_or_zero(const SQLite::Column& c)
{
    return c.isNull() ? 0.0 : c.getDouble();
}

// Running totals of one season. The counters overlap: a low_confidence job adds to detected and to
// doubtful, a failed one to failed and to not_found, so they do not sum to total. confidence_sum
// and with_result grow together, and only for jobs with a result row.
struct SeasonAcc
{
    SkipRecord series_id = nullptr;
    std::string series_key;
    std::string series_title;
    std::int64_t season = 0;
    std::int64_t total = 0, terminal = 0, detected = 0, failed = 0;
    std::int64_t certain = 0, near = 0, doubtful = 0, not_found = 0;
    double confidence_sum = 0;
    std::int64_t with_result = 0;
    std::optional<std::int64_t> sample_episode;
    std::string updated_at;
};

/// A reference or candidate of the promotion: its start and end as the review reads them.
struct Span
{
    std::int64_t id = 0;
    std::string key;
    double start = 0;
    double end = 0;
    double confidence = 0;
    std::optional<std::string> evidence;
};

// The skip time wins unless it is NULL or 0; then the intro time counts, so NULL and 62.5 give
// 62.5. Since 0 reads as unset, a skip start at the very beginning also falls back to the intro
// start.
double pick(const SQLite::Column& skip, const SQLite::Column& intro)
{
    const double s = real_or_zero(skip);
    return s != 0 ? s : real_or_zero(intro);
}

std::int64_t
low_confidence_count(sqlite::Database& db, std::int64_t library, const std::string& key, std::int64_t season)
{
    SQLite::Statement q(db,
                        "SELECT COUNT(*) FROM skip_intro_results WHERE library_id = ? AND is_primary = 1 "
                        "AND COALESCE(series_key, '') = ? AND COALESCE(season_number, 0) = ? "
                        "AND status = 'low_confidence'");
    q.bind(1, library);
    q.bind(2, key);
    q.bind(3, season);
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

} // namespace

Result<std::vector<SkipRecord>> list_skip_intro_completed_seasons(const MediaDb& media,
                                                                  std::int64_t library_id)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        SQLite::Statement q(
            db,
            std::string("SELECT j.series_id, COALESCE(j.series_key, ''), COALESCE(j.series_title, ''), "
                        "COALESCE(j.season_number, 0), COALESCE(j.status, ''), "
                        "COALESCE(NULLIF(j.episode_id, 0), j.media_id), j.updated_at, r.id, "
                        "COALESCE(r.status, ''), r.confidence FROM skip_intro_jobs j ") +
                kPrimaryJoin + " WHERE j.library_id = ? ORDER BY j.id");
        q.bind(1, library_id);
        // The map finds the group, the vector remembers the order in which the seasons first
        // appear by job id; the stable sort below leaves full ties in that order.
        std::map<std::pair<std::string, std::int64_t>, SeasonAcc> groups;
        std::vector<std::pair<std::string, std::int64_t>> order;
        while (q.executeStep()) {
            std::pair<std::string, std::int64_t> key{q.getColumn(1).getString(), q.getColumn(3).getInt64()};
            auto [it, fresh] = groups.try_emplace(key);
            auto& g = it->second;
            if (fresh) {
                order.push_back(key);
                g.series_key = key.first;
                g.season = key.second;
                g.series_title = q.getColumn(2).getString();
            }
            if (g.series_id.is_null() && !q.getColumn(0).isNull())
                g.series_id = q.getColumn(0).getInt64();
            const auto status = q.getColumn(4).getString();
            ++g.total;
            if (is_skip_intro_terminal(status))
                ++g.terminal;
            if (status == "detected" || status == "approved" || status == "low_confidence")
                ++g.detected;
            if (status == "failed")
                ++g.failed;
            // Stays empty for a job without a result, which then adds nothing through its
            // category; its status alone can still make it doubtful or not found.
            std::string_view category;
            if (!q.getColumn(7).isNull()) {
                const double confidence = real_or_zero(q.getColumn(9));
                category = skip_intro_quality_category(q.getColumn(8).getString(), confidence);
                g.confidence_sum += confidence;
                ++g.with_result;
            }
            g.certain += category == "certain" ? 1 : 0;
            g.near += category == "near" ? 1 : 0;
            g.doubtful += status == "low_confidence" || category == "doubtful" ? 1 : 0;
            g.not_found += status == "rejected" || status == "failed" || status == "fallback_required" ||
                                   category == "not_found"
                               ? 1
                               : 0;
            // The query has already replaced an episode_id of 0 or NULL by media_id. The smallest
            // positive id is kept, so the sample does not depend on the order of the jobs: 40, 12
            // and 25 give 12.
            if (!q.getColumn(5).isNull() && q.getColumn(5).getInt64() > 0) {
                const auto episode = q.getColumn(5).getInt64();
                g.sample_episode = g.sample_episode ? std::min(*g.sample_episode, episode) : episode;
            }
            const auto updated = sqlite::column_text(q.getColumn(6));
            g.updated_at = std::max(g.updated_at, updated);
        }
        std::vector<const SeasonAcc*> done;
        // A season is listed only when its jobs are all terminal: 9 of 10 leaves it out. The keys
        // in order all exist in the map, so the lookup inserts nothing, and map nodes do not move,
        // which keeps the stored pointers valid.
        for (const auto& key : order)
            if (const auto& g = groups[key]; g.total > 0 && g.terminal == g.total)
                done.push_back(&g);
        std::stable_sort(done.begin(), done.end(), [](const SeasonAcc* a, const SeasonAcc* b) {
            if (a->updated_at != b->updated_at)
                return a->updated_at > b->updated_at;
            const auto ta = text::casefold(a->series_title.empty() ? a->series_key : a->series_title);
            const auto tb = text::casefold(b->series_title.empty() ? b->series_key : b->series_title);
            if (ta != tb)
                return ta < tb;
            return a->season < b->season;
        });
        std::vector<SkipRecord> out;
        // The average covers jobs with a result only: 0.9 and 0.7 beside a third job without one
        // give 0.8, not 0.53. When no job has a result it is null.
        for (const auto* g : done)
            out.push_back(SkipRecord{
                {"library_id", library_id},
                {"series_id", g->series_id},
                {"series_key", g->series_key},
                {"series_title", g->series_title.empty() ? g->series_key : g->series_title},
                {"season_number", g->season},
                {"total_jobs", g->total},
                {"terminal_jobs", g->terminal},
                {"detected_jobs", g->detected},
                {"failed_jobs", g->failed},
                {"certain_results", g->certain},
                {"near_results", g->near},
                {"doubtful_results", g->doubtful},
                {"not_found_results", g->not_found},
                {"avg_confidence",
                 g->with_result > 0 ? SkipRecord(g->confidence_sum / double(g->with_result)) : SkipRecord()},
                {"sample_episode_id", g->sample_episode ? SkipRecord(*g->sample_episode) : SkipRecord()},
                {"updated_at", g->updated_at}});
        return out;
    });
}

Result<std::vector<SkipRecord>> list_skip_intro_results_for_season(const MediaDb& media,
                                                                   std::int64_t library_id,
                                                                   std::string_view series_key,
                                                                   std::int64_t season_number)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        // Columns 0 to 13 belong to the job, 14 to 28 to the result and 29 to 32 to the media
        // item; the code below reads by these positions. The CASE picks one media item whole: when
        // the result's episode exists, its fields are used even where they are NULL, so file name
        // and duration cannot come from two different items.
        SQLite::Statement q(
            db,
            std::string(
                "SELECT j.id, j.library_id, j.series_id, j.series_key, COALESCE(j.season_number, 0), "
                "j.episode_id, "
                "j.media_id, j.logical_episode_key, j.status, j.last_error, j.created_at, j.updated_at, "
                "j.episode_title, j.episode_number, r.id, r.episode_id, r.media_id, r.logical_episode_key, "
                "r.intro_start_s, r.intro_end_s, r.skip_start_s, r.skip_end_s, r.confidence, r.method, "
                "r.version, "
                "r.status, r.is_primary, r.created_at, r.updated_at, "
                "CASE WHEN m.id IS NOT NULL THEN m.title ELSE m2.title END, "
                "CASE WHEN m.id IS NOT NULL THEN m.file_name ELSE m2.file_name END, "
                "CASE WHEN m.id IS NOT NULL THEN m.episode_number ELSE m2.episode_number END, "
                "CASE WHEN m.id IS NOT NULL THEN m.duration ELSE m2.duration END "
                "FROM skip_intro_jobs j ") +
                kPrimaryJoin +
                " LEFT JOIN media_items m ON m.id = r.episode_id LEFT JOIN media_items m2 ON m2.id = "
                "j.episode_id "
                "WHERE j.library_id = ? AND COALESCE(j.series_key, '') = ? AND COALESCE(j.season_number, 0) "
                "= ? "
                "AND j.status IN " +
                skip_intro_terminal_sql() +
                " ORDER BY COALESCE(CASE WHEN m.id IS NOT NULL THEN m.episode_number ELSE m2.episode_number "
                "END, "
                "j.episode_number, 0), j.id");
        q.bind(1, library_id);
        q.bind(2, std::string(series_key));
        q.bind(3, season_number);
        std::vector<SkipRecord> out;
        while (q.executeStep()) {
            // r.id is NULL when the join found no primary result; the record then shows id 0,
            // times of 0 and the job's own dates.
            const bool has = !q.getColumn(14).isNull();
            const auto first = [&](int a, int b) {
                return q.getColumn(a).isNull() ? or_null(q.getColumn(b)) : or_null(q.getColumn(a));
            };
            const auto job_status = sqlite::column_text(q.getColumn(8));
            auto method = sqlite::column_text(q.getColumn(23));
            // An empty method is filled from the job's outcome, so an episode without a result
            // reads "not-found" after a failed, rejected or fallback_required job and "-"
            // otherwise.
            if (method.empty())
                method =
                    job_status == "failed" || job_status == "fallback_required" || job_status == "rejected"
                        ? "not-found"
                        : "-";
            auto status = sqlite::column_text(q.getColumn(25));
            if (status.empty())
                status = job_status;
            SkipRecord media_id = has ? or_null(q.getColumn(16)) : SkipRecord();
            if (media_id.is_null())
                media_id = first(6, 5);
            auto title = or_null(q.getColumn(29));
            if (title.is_null() || (title.is_string() && title.get<std::string>().empty()))
                title = or_null(q.getColumn(12));
            out.push_back(
                SkipRecord{{"id", has ? q.getColumn(14).getInt64() : 0},
                           {"job_id", q.getColumn(0).getInt64()},
                           {"library_id", or_null(q.getColumn(1))},
                           {"series_id", or_null(q.getColumn(2))},
                           {"series_key", or_null(q.getColumn(3))},
                           {"season_number", q.getColumn(4).getInt64()},
                           {"episode_id", first(15, 5)},
                           {"media_id", media_id},
                           {"logical_episode_key", first(17, 7)},
                           {"intro_start_s", real_or_zero(q.getColumn(18))},
                           {"intro_end_s", real_or_zero(q.getColumn(19))},
                           {"skip_start_s", real_or_zero(q.getColumn(20))},
                           {"skip_end_s", real_or_zero(q.getColumn(21))},
                           {"confidence", real_or_zero(q.getColumn(22))},
                           {"method", method},
                           {"version", sqlite::column_text(q.getColumn(24))},
                           {"status", status},
                           {"is_primary", has && !q.getColumn(26).isNull() ? q.getColumn(26).getInt64() : 0},
                           {"created_at", has ? or_null(q.getColumn(27)) : or_null(q.getColumn(10))},
                           {"updated_at", has ? or_null(q.getColumn(28)) : or_null(q.getColumn(11))},
                           {"last_error", or_null(q.getColumn(9))},
                           {"episode_title", title},
                           {"file_name", or_null(q.getColumn(30))},
                           {"episode_number", first(31, 13)},
                           {"duration", or_null(q.getColumn(32))}});
        }
        return out;
    });
}

Result<bool> update_skip_intro_result_status(const MediaDb& media,
                                             std::int64_t result_id,
                                             std::string_view status,
                                             std::optional<double> skip_start_s,
                                             std::optional<double> skip_end_s)
{
    const auto trimmed = std::string(text::trim_unicode(status));
    const std::string given = trimmed.empty() ? std::string("detected") : trimmed;
    // The result takes the given status as it is, while the job gets one of three: a status of
    // low_confidence leaves the result doubtful and sets the job to detected.
    const std::string job_status =
        given == "approved" || given == "rejected" ? given : std::string("detected");
    bool changed = false;
    QV_TRY_VOID(immediate_write(media, "update_skip_intro_result_status", [&](sqlite::Database& db) {
        const auto stamp = now_iso();
        // The two plain placeholders take the numbers 1 and 2; the numbered ones keep 3, 4 and 5
        // fixed whichever clauses are added, so the bind indexes below hold in all four
        // combinations. One number used twice sets the skip and the intro column to the same
        // value.
        std::string sql = "UPDATE skip_intro_results SET status = ?, updated_at = ?";
        if (skip_start_s)
            sql += ", skip_start_s = ?3, intro_start_s = ?3";
        if (skip_end_s)
            sql += ", skip_end_s = ?4, intro_end_s = ?4";
        sql += " WHERE id = ?5";
        SQLite::Statement up(db, sql);
        up.bind(1, given);
        up.bind(2, stamp);
        if (skip_start_s)
            up.bind(3, *skip_start_s);
        if (skip_end_s)
            up.bind(4, *skip_end_s);
        up.bind(5, result_id);
        changed = up.exec() > 0;
        SQLite::Statement read(db,
                               "SELECT library_id, logical_episode_key FROM skip_intro_results WHERE id = ?");
        read.bind(1, result_id);
        // An unknown id updated nothing above and ends here, so changed is false and no job is
        // touched.
        if (!read.executeStep())
            return;
        // The pair from the result row selects the jobs. The returned flag speaks of the result
        // alone and stays true when no job matches.
        SQLite::Statement job(db,
                              "UPDATE skip_intro_jobs SET status = ?, updated_at = ? WHERE library_id = ? "
                              "AND logical_episode_key = ?");
        job.bind(1, job_status);
        job.bind(2, stamp);
        job.bind(3, read.getColumn(0).isNull() ? std::int64_t(0) : read.getColumn(0).getInt64());
        job.bind(4, sqlite::column_text(read.getColumn(1)));
        job.exec();
    }));
    return changed;
}

// Compares each doubtful result with the average times of the season's confident ones and promotes
// those close enough. It reads the references first, gives up when they are too few or too
// scattered, and only then starts a write. A return after the reference query still carries the
// sample count and the number of remaining doubts.
Result<SkipIntroPromotion> auto_promote_skip_intro_doubts_for_season(const MediaDb& media,
                                                                     std::int64_t library_id,
                                                                     std::string_view series_key_in,
                                                                     std::int64_t season_number,
                                                                     double max_start_delta_s,
                                                                     double max_end_delta_s)
{
    SkipIntroPromotion out;
    const auto series_key = std::string(text::trim_unicode(series_key_in));
    // Season 0 is refused, and with it the results without a season number, which the queries fold
    // to 0.
    if (library_id <= 0 || series_key.empty() || season_number <= 0)
        return out;
    // The texts in where and order are pasted into the statement, so they must stay literals of
    // this function; values go through bind. Start and end pass through pick, so references and
    // doubts are measured the same way.
    const auto spans = [&](sqlite::Database& db, const std::string& where, const char* order, int limit) {
        SQLite::Statement q(
            db,
            "SELECT id, COALESCE(logical_episode_key, ''), skip_start_s, intro_start_s, skip_end_s, "
            "intro_end_s, confidence, evidence_json FROM skip_intro_results WHERE library_id = ? "
            "AND is_primary = 1 AND COALESCE(series_key, '') = ? AND COALESCE(season_number, 0) = ? "
            "AND " +
                where + " ORDER BY " + order + " LIMIT ?");
        q.bind(1, library_id);
        q.bind(2, series_key);
        q.bind(3, season_number);
        q.bind(4, limit);
        std::vector<Span> list;
        while (q.executeStep())
            list.push_back({q.getColumn(0).getInt64(),
                            q.getColumn(1).getString(),
                            pick(q.getColumn(2), q.getColumn(3)),
                            pick(q.getColumn(4), q.getColumn(5)),
                            real_or_zero(q.getColumn(6)),
                            sqlite::column_optional_text(q.getColumn(7))});
        return list;
    };
    QV_TRY(auto refs, on_media_db(media, [&](sqlite::Database& db) {
               // Up to eight of the most recently updated confident results serve as references. A
               // promoted row ends up as detected with at least 0.80, so it can be a reference in
               // a later run unless its method is excluded here.
               auto list = spans(db,
                                 "status IN ('detected', 'approved') AND COALESCE(confidence, 0) >= 0.80 AND "
                                 "COALESCE(method, '') NOT IN ('season-template', 'mock')",
                                 "updated_at DESC, id DESC",
                                 8);
               out.reference_samples = std::int64_t(list.size());
               out.remaining = low_confidence_count(db, library_id, series_key, season_number);
               return list;
           }));
    if (refs.size() < 3)
        return out;
    double lo_s = refs[0].start, hi_s = refs[0].start, lo_e = refs[0].end, hi_e = refs[0].end, sum_s = 0,
           sum_e = 0;
    for (const auto& r : refs) {
        lo_s = std::min(lo_s, r.start);
        hi_s = std::max(hi_s, r.start);
        lo_e = std::min(lo_e, r.end);
        hi_e = std::max(hi_e, r.end);
        sum_s += r.start;
        sum_e += r.end;
    }
    // One outlier blocks the whole season: starts of 60, 62 and 90 spread over 30 seconds, above
    // 25, so nothing is promoted. A spread of exactly 25 for the starts or 18 for the ends still
    // passes.
    if (hi_s - lo_s > 25.0 || hi_e - lo_e > 18.0)
        return out;
    const double avg_start = sum_s / double(refs.size());
    const double avg_end = sum_e / double(refs.size());
    const auto stamp = now_iso();
    std::int64_t promoted = 0;
    QV_TRY_VOID(
        immediate_write(media, "auto_promote_skip_intro_doubts_for_season", [&](sqlite::Database& db) {
            // Set inside the body, so the count starts anew should the body run again.
            promoted = 0;
            // Read inside the write transaction, so the rows are still low_confidence when they
            // are updated, and read completely before the first update. A limit of -1 means no
            // limit in SQLite.
            const auto doubts = spans(db, "status = 'low_confidence'", "id", -1);
            SQLite::Statement result(db,
                                     "UPDATE skip_intro_results SET status = 'detected', confidence = ?, "
                                     "evidence_json = ?, updated_at = ? WHERE id = ?");
            SQLite::Statement job(
                db,
                "UPDATE skip_intro_jobs SET status = 'detected', last_error = '', updated_at = ? "
                "WHERE library_id = ? AND logical_episode_key = ?");
            for (const auto& d : doubts) {
                // The span must last more than 15 seconds: 60 to 75 is skipped, 60 to 76 goes on.
                // A row without times reads as 0 to 0 and drops out here too.
                if (d.end <= d.start + 15.0)
                    continue;
                const double start_delta = std::fabs(d.start - avg_start);
                const double end_delta = std::fabs(d.end - avg_end);
                // With an average start of 62, a doubt starting at 70 has a delta of 8 and passes
                // when max_start_delta_s is 8 or more; the end must pass its own limit as well.
                if (start_delta > max_start_delta_s || end_delta > max_end_delta_s)
                    continue;
                auto evidence = SkipRecord(safe_json_loads(d.evidence));
                // Setting a key on an array or a string would throw, so evidence of another shape
                // gives way to a new object; the other keys of an existing object are kept.
                if (!evidence.is_object())
                    evidence = SkipRecord::object();
                evidence["auto_promoted_from_doubt"] = SkipRecord{{"mode", "stable-season-match"},
                                                                  {"reference_samples", refs.size()},
                                                                  {"avg_start_s", round3(avg_start)},
                                                                  {"avg_end_s", round3(avg_end)},
                                                                  {"start_delta_s", round3(start_delta)},
                                                                  {"end_delta_s", round3(end_delta)}};
                result.reset();
                // Raises 0.62 to 0.80 and leaves 0.85 alone. The row's own start and end are not
                // altered; the averages only decide whether it is promoted.
                result.bind(1, std::max(d.confidence, 0.80));
                result.bind(2, skip_intro_json_text(evidence));
                result.bind(3, stamp);
                result.bind(4, d.id);
                result.exec();
                job.reset();
                job.bind(1, stamp);
                job.bind(2, library_id);
                job.bind(3, d.key);
                job.exec();
                ++promoted;
            }
        }));
    out.promoted = promoted;
    // Counted anew after the write instead of subtracting promoted, so changes made by another
    // connection in the meantime are included.
    QV_TRY(out.remaining, on_media_db(media, [&](sqlite::Database& db) {
               return low_confidence_count(db, library_id, series_key, season_number);
           }));
    return out;
}

// Only jobs are written: the results stay low_confidence, so they still count as doubts while
// their jobs wait. An absent series_key or season_number widens the selection to all series or all
// seasons of the library.
Result<std::int64_t> requeue_skip_intro_doubts_for_deep_review(const MediaDb& media,
                                                               std::int64_t library_id,
                                                               std::optional<std::string> series_key,
                                                               std::optional<std::int64_t> season_number)
{
    if (library_id <= 0)
        return std::int64_t(0);
    QV_TRY(auto keys, on_media_db(media, [&](sqlite::Database& db) {
               std::string sql =
                   "SELECT DISTINCT logical_episode_key FROM skip_intro_results WHERE library_id = ? "
                   "AND is_primary = 1 AND status = 'low_confidence'";
               // The fixed numbers let a season without a series still bind at 3 and leave 2
               // unused. An empty series_key is a filter of its own and matches results whose key
               // is NULL or empty.
               if (series_key)
                   sql += " AND COALESCE(series_key, '') = ?2";
               if (season_number)
                   sql += " AND COALESCE(season_number, 0) = ?3";
               SQLite::Statement q(db, sql);
               q.bind(1, library_id);
               if (series_key)
                   q.bind(2, *series_key);
               if (season_number)
                   q.bind(3, *season_number);
               std::vector<std::string> list;
               while (q.executeStep())
                   list.push_back(sqlite::column_text(q.getColumn(0)));
               return list;
           }));
    if (keys.empty())
        return std::int64_t(0);
    std::int64_t changed = 0;
    QV_TRY_VOID(
        immediate_write(media, "requeue_skip_intro_doubts_for_deep_review", [&](sqlite::Database& db) {
            changed = 0;
            const auto stamp = now_iso();
            // last_error carries force_deep_review as a mark although nothing failed. The status
            // list leaves out pending, so jobs that already wait are neither touched nor counted
            // again.
            SQLite::Statement up(
                db,
                "UPDATE skip_intro_jobs SET status = 'pending', last_error = 'force_deep_review', "
                "updated_at = ? WHERE library_id = ? AND logical_episode_key = ? AND status IN "
                "('low_confidence', 'detected', 'approved', 'rejected', 'fallback_required', 'failed')");
            for (const auto& key : keys) {
                up.reset();
                up.bind(1, stamp);
                up.bind(2, library_id);
                up.bind(3, key);
                changed += up.exec();
            }
        }));
    return changed;
}

} // namespace qv::storage::media
