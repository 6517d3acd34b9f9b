// Reading back and reviewing skip-intro results: what a player gets for an item, the completed seasons,
// a season's rows, approval and correction, the promotion of doubts and the deep-review queue.

#include "storage/media/caption_tasks.h"
#include "storage/media/item_lists.h"
#include "storage/media/skip_intro_review.h"
#include "storage/media/skip_intro_store.h"
#include "unit/storage/media/skip_intro_fixture.h"

namespace qv::storage::media::test {
namespace {

using SkipIntroReview = SkipIntroFixture;

// Must produce the same text as the key in the fixture's job method, with the series fixed to
// "show"; otherwise a seeded result would not belong to its job.
std::string key_of(std::int64_t library, std::int64_t episode, std::int64_t season = 1)
{
    return "num:" + std::to_string(library) + ":show:s" + std::to_string(season) + ":e" +
           std::to_string(episode);
}

TEST_F(SkipIntroReview, PlayersGetOnlyApprovedOrMeasuredRanges)
{
    struct Case
    {
        const char* status;
        const char* method;
        bool reaches_player;
    };

    // A range made by the mock method is held back even when approved, and rejected, failed or
    // fallback_required results are held back even with a real method. A low-confidence audio
    // range does get through, and so does a detection with an empty method.
    const Case cases[] = {{"rejected", "audio", false},
                          {"failed", "audio", false},
                          {"fallback_required", "audio", false},
                          {"detected", "mock", false},
                          {"approved", "mock", false},
                          {"low_confidence", "audio", true},
                          {"detected", "", true},
                          {"approved", "season-template", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + "/" + c.method);
        // Without this, a row left by an earlier case could answer for the current one.
        sql("DELETE FROM skip_intro_results");
        result({.key = "k", .status = c.status, .method = c.method, .episode_id = 7});
        const auto found = get_skip_intro_for_item(m_media, 7);
        ASSERT_TRUE(found.ok()) << found.error().message;
        // The call succeeds either way; whether there is a range shows in the optional inside the
        // result.
        EXPECT_EQ(bool(*found), c.reaches_player);
    }

    // An approved result matched by episode id wins over a newer detection matched by media id.
    sql("DELETE FROM skip_intro_results");
    const auto approved = result({.key = "a",
                                  .start = 4,
                                  .end = 70,
                                  .status = "approved",
                                  .updated_at = "2026-01-01 00:00:00",
                                  .episode_id = 7});
    // Inserted by hand because the fixture writes one number as both ids, while this row must
    // match item 7 by media id alone and carry 99 as its episode.
    sql("INSERT INTO skip_intro_results (library_id, episode_id, media_id, logical_episode_key, skip_end_s, "
        "status, "
        "method, is_primary, created_at, updated_at) VALUES (1, 99, 7, 'b', 80, 'detected', 'audio', 1, "
        "'2026-02-01 00:00:00', '2026-02-01 00:00:00')");
    const auto best = get_skip_intro_for_item(m_media, 7);
    ASSERT_TRUE(best.ok() && *best);
    // The approved row is a month older, so being newer counts for less than approval and a match
    // by episode id.
    EXPECT_EQ((**best).at("id"), approved);
    // Item 8 matches neither id column of the two rows.
    EXPECT_FALSE(*get_skip_intro_for_item(m_media, 8));
}

TEST_F(SkipIntroReview, CaptionsCarryOnlyRealMeasurements)
{
    for (std::int64_t e = 1; e <= 5; ++e)
        episode({.id = e, .episode = e});
    // A start other than 0 puts the full range in the caption line, "1.50-80.00".
    result({.key = "a", .start = 1.5, .end = 80, .status = "detected", .episode_id = 1});
    // The start stays at its default of 0, so the line carries the end alone, "70.00". An approved
    // template counts as a real measurement here.
    result({.key = "b", .end = 70, .status = "approved", .method = "season-template", .episode_id = 2});
    result({.key = "c", .end = 70, .status = "rejected", .episode_id = 3});
    result({.key = "d", .end = 70, .status = "detected", .method = "mock", .episode_id = 4});
    result({.key = "e", .end = 70, .status = "low_confidence", .method = "mock", .episode_id = 5});
    const auto summary = enqueue_caption_skip_tasks(m_media, m_library);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    // Episodes 1 and 2 remain: the third is rejected, and the fourth and fifth come from the mock
    // method, whatever their status.
    EXPECT_EQ(summary->at("candidates"), 2);
    EXPECT_EQ(strings(m_media.file(),
                      "SELECT item_id || ':' || json_extract(payload_json, '$.line') FROM "
                      "media_pending_tasks WHERE task_type = 'caption_skip' ORDER BY item_id"),
              (std::vector<std::string>{"1:skip: 1.50-80.00", "2:skip: 70.00"}));
}

TEST_F(SkipIntroReview, ASeasonIsCompleteOnlyWhenEveryJobIsTerminal)
{
    // Ten finished jobs and one still running, which is enough to keep the whole of season 1 off
    // the list.
    for (std::int64_t e = 1; e <= 11; ++e)
        job(e, e, e == 11 ? "running" : "detected");
    // A failed job is terminal as well, so season 2 is complete with this single job.
    job(20, 1, "failed", "show", 2);
    // Approval alone doesn't make a result certain: this one at 0.65 ends up among the doubtful,
    // the next one at 0.75 among the certain.
    result({.key = key_of(m_library, 1), .confidence = 0.65, .status = "approved", .episode_id = 1});
    result({.key = key_of(m_library, 2), .confidence = 0.75, .status = "approved", .episode_id = 2});
    result({.key = key_of(m_library, 3), .confidence = 0.75, .status = "detected", .episode_id = 3});
    auto seasons = list_skip_intro_completed_seasons(m_media, m_library);
    ASSERT_TRUE(seasons.ok()) << seasons.error().message;
    ASSERT_EQ(seasons->size(), 1u);
    EXPECT_EQ(seasons->front().at("season_number"), 2);
    EXPECT_EQ(seasons->front().at("failed_jobs"), 1);
    // The failed job has no result row and is counted as not found. With nothing to average, the
    // confidence is null rather than 0.
    EXPECT_EQ(seasons->front().at("not_found_results"), 1);
    EXPECT_TRUE(seasons->front().at("avg_confidence").is_null());

    // Finishes the last job of season 1. The text 'z' sorts after the 'x' of the seeded jobs,
    // which makes this season the most recently updated and moves it to the front.
    sql("UPDATE skip_intro_jobs SET status = 'low_confidence', updated_at = 'z' WHERE episode_number = 11");
    seasons = list_skip_intro_completed_seasons(m_media, m_library);
    ASSERT_EQ(seasons->size(), 2u);
    const auto& s1 = seasons->front(); // updated last
    std::vector<std::string> keys;
    // Collects the keys in the order the row holds them, so the comparison below fixes their order
    // as well as their names.
    for (const auto& [key, value] : s1.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"library_id",
                                        "series_id",
                                        "series_key",
                                        "series_title",
                                        "season_number",
                                        "total_jobs",
                                        "terminal_jobs",
                                        "detected_jobs",
                                        "failed_jobs",
                                        "certain_results",
                                        "near_results",
                                        "doubtful_results",
                                        "not_found_results",
                                        "avg_confidence",
                                        "sample_episode_id",
                                        "updated_at"}));
    EXPECT_EQ(s1.at("season_number"), 1);
    EXPECT_EQ(s1.at("total_jobs"), 11);
    // Ten detected jobs and the low_confidence one: here detected_jobs includes doubtful finds.
    EXPECT_EQ(s1.at("detected_jobs"), 11);
    EXPECT_EQ(s1.at("certain_results"), 1);  // approved at 0.75
    EXPECT_EQ(s1.at("near_results"), 1);     // detected at 0.75
    EXPECT_EQ(s1.at("doubtful_results"), 2); // approved at 0.65, and the low_confidence job
    EXPECT_EQ(s1.at("sample_episode_id"), 1);
    // The mean covers the three results that exist, 2.15 / 3 or about 0.717. Jobs 4 to 11 have no
    // result and don't pull it down as zeros.
    EXPECT_DOUBLE_EQ(s1.at("avg_confidence").get<double>(), (0.65 + 0.75 + 0.75) / 3);
    // No media items were seeded, so there is no stored title and the series key stands in for it.
    EXPECT_EQ(s1.at("series_title"), "show");
}

TEST_F(SkipIntroReview, SeasonRowsWithAndWithoutAResult)
{
    // The first job alone gets a media item, from which its row takes the title and duration.
    episode({.id = 1, .episode = 1, .title = "Pilota", .duration = 1200});
    job(1, 1, "detected");
    job(2, 2, "failed");
    job(3, 3, "pending");
    const auto id =
        result({.key = key_of(m_library, 1), .start = 3, .end = 70, .confidence = 0.8, .episode_id = 1});
    // The fixture's job method leaves last_error unset, so the message is added afterwards.
    sql("UPDATE skip_intro_jobs SET last_error = 'boom' WHERE episode_number = 2");
    const auto rows = list_skip_intro_results_for_season(m_media, m_library, "show", 1);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    // The pending job gives no row; the finished ones do, with or without a result.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->at(0).at("id"), id);
    EXPECT_EQ(rows->at(0).at("episode_title"), "Pilota");
    EXPECT_EQ(rows->at(0).at("duration"), 1200.0);
    EXPECT_EQ(rows->at(0).at("skip_end_s"), 70.0);
    const auto& failed = rows->at(1);
    // An id of 0 marks a row with no stored result. Its range and confidence are zeros, while
    // status, error, episode number and media id come from the job.
    EXPECT_EQ(failed.at("id"), 0);
    EXPECT_EQ(failed.at("skip_start_s"), 0.0);
    EXPECT_EQ(failed.at("confidence"), 0.0);
    EXPECT_EQ(failed.at("method"), "not-found");
    EXPECT_EQ(failed.at("status"), "failed");
    EXPECT_EQ(failed.at("last_error"), "boom");
    EXPECT_EQ(failed.at("episode_number"), 2);
    EXPECT_EQ(failed.at("media_id"), 2);
}

TEST_F(SkipIntroReview, ApprovalRejectionAndCorrection)
{
    job(1, 1, "rejected");
    // Uses the key of the job above, which is how a change to the result finds its way to the job.
    const auto id =
        result({.key = key_of(m_library, 1), .start = 5, .end = 60, .status = "rejected", .episode_id = 1});
    // Approves and corrects the range in one call.
    auto updated = update_skip_intro_result_status(m_media, id, "approved", 12.5, 95.0);
    ASSERT_TRUE(updated.ok()) << updated.error().message;
    EXPECT_TRUE(*updated);
    // The new bounds replace both the intro range and the skip range, whereas confidence and
    // method keep what the detection stored.
    EXPECT_EQ(one("SELECT skip_start_s || ':' || intro_start_s || ':' || skip_end_s || ':' || intro_end_s || "
                  "':' || "
                  "status || ':' || confidence || ':' || method FROM skip_intro_results"),
              "12.5:12.5:95.0:95.0:approved:0.9:audio");
    EXPECT_EQ(one("SELECT status FROM skip_intro_jobs"), "approved");
    ASSERT_TRUE(update_skip_intro_result_status(m_media, id, "rejected").value());
    // Without new bounds the status alone changes, so the earlier correction of 12.5 stays.
    EXPECT_EQ(one("SELECT status || ':' || skip_start_s FROM skip_intro_results"), "rejected:12.5");
    EXPECT_EQ(one("SELECT status FROM skip_intro_jobs"), "rejected");
    // An empty status undoes the review: the job goes back to detected.
    ASSERT_TRUE(update_skip_intro_result_status(m_media, id, "").value());
    EXPECT_EQ(one("SELECT status FROM skip_intro_jobs"), "detected");

    // A snapshot of status and update time, so that even a write which left the status alone would
    // show up below.
    const auto before = one("SELECT group_concat(status || updated_at) FROM skip_intro_jobs");
    const auto unknown = update_skip_intro_result_status(m_media, id + 100, "approved");
    ASSERT_TRUE(unknown.ok());
    // An unknown result id is reported as false in a successful call, and no job is touched.
    EXPECT_FALSE(*unknown);
    EXPECT_EQ(one("SELECT group_concat(status || updated_at) FROM skip_intro_jobs"), before);
}

// Adds a way to seed a whole season of trusted references followed by doubts, the two things a
// promotion compares.
class SkipIntroPromotionTest : public SkipIntroFixture
{
protected:
    /// References (detected 0.9, newest last) and doubts, each with its job.
    void season(const std::vector<std::pair<double, double>>& refs,
                const std::vector<std::pair<double, double>>& doubts,
                double doubt_confidence = 0.55)
    {
        // Counts on through both loops, so with three references the first doubt is episode 4.
        std::int64_t e = 0;
        for (const auto& [start, end] : refs) {
            ++e;
            job(e, e, "detected");
            // The seconds are padded to two digits because the times are compared as text: "09"
            // sorts before "10", but "9" would not. This works for up to 59 references.
            result({.key = key_of(m_library, e),
                    .start = start,
                    .end = end,
                    .updated_at = "2026-01-01 00:00:" + std::string(e < 10 ? "0" : "") + std::to_string(e),
                    .episode_id = e});
        }
        for (const auto& [start, end] : doubts) {
            ++e;
            job(e, e, "low_confidence");
            result({.key = key_of(m_library, e),
                    .start = start,
                    .end = end,
                    .confidence = doubt_confidence,
                    .status = "low_confidence",
                    .episode_id = e});
        }
    }
};

TEST_F(SkipIntroPromotionTest, DoubtsNearAStableSeasonArePromoted)
{
    // The references average 64 for the start and 143.667 for the end. The first doubt, 68 to 150,
    // is 4 and 6.333 seconds off and is promoted. The second starts 11 seconds away and the third
    // ends more than 73 seconds away, so both stay doubts.
    season({{60, 140}, {62, 141}, {70, 150}}, {{68, 150}, {75, 150}, {64, 70}});
    const auto p = auto_promote_skip_intro_doubts_for_season(m_media, m_library, "show", 1);
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(p->promoted, 1);
    EXPECT_EQ(p->remaining, 2);
    EXPECT_EQ(p->reference_samples, 3);
    // Episode 4 is the first doubt. Promotion lifts its confidence from 0.55 to 0.8 and records
    // the averages and deltas, rounded to three decimals, as evidence.
    EXPECT_EQ(one("SELECT status || ':' || confidence || ':' || evidence_json FROM skip_intro_results WHERE "
                  "episode_id = 4"),
              "detected:0.8:{\"auto_promoted_from_doubt\": {\"avg_end_s\": 143.667, \"avg_start_s\": 64.0, "
              "\"end_delta_s\": 6.333, \"mode\": \"stable-season-match\", \"reference_samples\": 3, "
              "\"start_delta_s\": 4.0}}");
    // The promoted result's job follows it to detected, while the other two jobs keep their doubt.
    EXPECT_EQ(strings(m_media.file(),
                      "SELECT status || ':' || COALESCE(last_error, '') FROM skip_intro_jobs ORDER BY id"),
              (std::vector<std::string>{
                  "detected:", "detected:", "detected:", "detected:", "low_confidence:", "low_confidence:"}));
}

TEST_F(SkipIntroPromotionTest, EndsSpreadingMoreThan18SecondsStopThePromotion)
{
    // With ends at 140, 150 and 158 the spread is exactly 18 and still allowed; at 158.1 it is
    // 18.1 and the promotion stops.
    for (const auto& [end, promoted] : std::vector<std::pair<double, std::int64_t>>{{158.0, 1}, {158.1, 0}}) {
        SCOPED_TRACE(end);
        sql("DELETE FROM skip_intro_results; DELETE FROM skip_intro_jobs");
        // The doubt lies within a second of the averages in both rounds, so the spread is what
        // decides.
        season({{60, 140}, {60, 150}, {60, end}}, {{60, 150}});
        const auto p = auto_promote_skip_intro_doubts_for_season(m_media, m_library, "show", 1);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->promoted, promoted);
        EXPECT_EQ(p->remaining, 1 - promoted);
    }
}

TEST_F(SkipIntroPromotionTest, WhatCountsAsAReference)
{
    season({{60, 140}, {60, 140}}, {{60, 140}});
    // Three results with a perfectly fitting range that still must not count: one from a template,
    // one from the mock method and one with a confidence of 0.79.
    result({.key = "t", .start = 60, .end = 140, .method = "season-template"});
    result({.key = "m", .start = 60, .end = 140, .method = "mock"});
    result({.key = "w", .start = 60, .end = 140, .confidence = 0.79});
    auto p = auto_promote_skip_intro_doubts_for_season(m_media, m_library, "show", 1);
    ASSERT_TRUE(p.ok());
    // Just the season's own two remain, too few to promote a doubt that matches them exactly.
    EXPECT_EQ(p->reference_samples, 2);
    EXPECT_EQ(p->promoted, 0);
    EXPECT_EQ(p->remaining, 1);
    // Nine references: the oldest, far away, is not read.
    sql("DELETE FROM skip_intro_results WHERE logical_episode_key IN ('t', 'm', 'w')");
    // If this one were read, the ends would spread from 140 to 400 and block the promotion.
    result({.key = "old", .start = 300, .end = 400, .updated_at = "2025-01-01 00:00:00"});
    // Six more join the season's two, making the eight newest that are read.
    for (int i = 0; i < 6; ++i)
        result({.key = "r" + std::to_string(i), .start = 60, .end = 140});
    p = auto_promote_skip_intro_doubts_for_season(m_media, m_library, "show", 1);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->reference_samples, 8);
    EXPECT_EQ(p->promoted, 1);
    // An empty series key or season 0 names no season: the call succeeds and reports zeros.
    for (const auto& [key, season_number] :
         std::vector<std::pair<std::string, std::int64_t>>{{"", 1}, {"show", 0}}) {
        const auto zero = auto_promote_skip_intro_doubts_for_season(m_media, m_library, key, season_number);
        ASSERT_TRUE(zero.ok());
        EXPECT_EQ(zero->promoted + zero->remaining + zero->reference_samples, 0);
    }
}

TEST_F(SkipIntroReview, DoubtsGoBackToTheQueueForADeepReview)
{
    // One job for each outcome: a doubt to requeue, one being worked on, one already detected, and
    // a doubt in another season.
    job(1, 1, "low_confidence");
    job(2, 2, "running");
    job(3, 3, "detected");
    job(4, 1, "low_confidence", "show", 2);
    result({.key = key_of(m_library, 1), .status = "low_confidence", .episode_id = 1});
    result({.key = key_of(m_library, 2), .status = "low_confidence", .episode_id = 2});
    result({.key = key_of(m_library, 3), .status = "detected", .episode_id = 3});
    result({.key = key_of(m_library, 1, 2), .status = "low_confidence", .episode_id = 4, .season = 2});
    // Limited to season 1, this takes up job 1 alone. The marker in last_error tells the later run
    // to look harder.
    auto n = requeue_skip_intro_doubts_for_deep_review(m_media, m_library, std::string("show"), 1);
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(*n, 1); // the running one stays
    EXPECT_EQ(
        strings(m_media.file(),
                "SELECT status || ':' || COALESCE(last_error, '') FROM skip_intro_jobs ORDER BY id"),
        (std::vector<std::string>{"pending:force_deep_review", "running:", "detected:", "low_confidence:"}));
    // Without series and season the whole library is searched. Job 1 is already pending and isn't
    // counted again, which leaves the doubt of season 2.
    EXPECT_EQ(requeue_skip_intro_doubts_for_deep_review(m_media, m_library).value(), 1);
    EXPECT_EQ(requeue_skip_intro_doubts_for_deep_review(m_media, 0).value(), 0);
    // Requeuing changes the jobs; the doubtful results stay in place as primary.
    EXPECT_EQ(
        one("SELECT COUNT(*) FROM skip_intro_results WHERE status = 'low_confidence' AND is_primary = 1"),
        "3");

    // The claimer reads the marker although the stored error is cleared.
    const auto claimed = claim_skip_intro_job(m_media, m_library);
    ASSERT_TRUE(claimed.ok() && *claimed);
    // The claimed record still carries the marker, which is the sole place it survives once the
    // row has been cleared.
    EXPECT_EQ((**claimed).at("last_error"), "force_deep_review");
    // Jobs 1 and 4 are both pending, so the id is taken from the claimed record instead of
    // assuming which one was picked.
    EXPECT_EQ(one("SELECT COALESCE(last_error, '<null>') FROM skip_intro_jobs WHERE id = " +
                  (**claimed).at("id").dump()),
              "<null>");
}

} // namespace
} // namespace qv::storage::media::test
