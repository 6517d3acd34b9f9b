// Results and season templates: one primary result per episode, what the measured episodes of a season
// say about the others, the batch that applies it, and the guard that keeps estimates out.

#include <thread>

#include "storage/media/skip_intro_store.h"
#include "unit/storage/media/skip_intro_fixture.h"

namespace qv::storage::media::test {
namespace {

using SkipIntroTemplates = SkipIntroFixture;

SkipRecord sample(std::int64_t id,
                  double start,
                  double end,
                  double confidence,
                  double duration = 0,
                  std::int64_t number = 0)
{
    return SkipRecord{{"id", id},
                      {"skip_start_s", start},
                      {"skip_end_s", end},
                      {"confidence", confidence},
                      {"episode_duration", duration > 0 ? SkipRecord(duration) : SkipRecord()},
                      {"sample_episode_number", number}};
}

std::string key_of(std::int64_t library, std::int64_t episode)
{
    return "num:" + std::to_string(library) + ":show:s1:e" + std::to_string(episode);
}

TEST_F(SkipIntroTemplates, TheStatusFollowsTheConfidenceAndOnePrimaryRemains)
{
    episode({.id = 1});
    const auto job = this->job(1, 1, "running");
    auto first = save_skip_intro_result(
        m_media, job, SkipRecord{{"confidence", 0.7}, {"intro_start_s", 3.0}, {"intro_end_s", 60.0}});
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(
        one("SELECT status || ':' || skip_start_s || ':' || skip_end_s || ':' || method || ':' || version "
            "|| ':' || evidence_json FROM skip_intro_results"),
        "detected:3.0:60.0:mock:mock-v1:{}");
    EXPECT_EQ(one("SELECT status FROM skip_intro_jobs"), "detected");
    const auto second = save_skip_intro_result(
        m_media,
        job,
        SkipRecord{{"confidence", 0.69}, {"skip_end_s", 50.0}, {"method", "audio"}, {"request_count", 2}});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(strings(m_media.file(),
                      "SELECT id || ':' || status || ':' || is_primary FROM skip_intro_results ORDER BY id"),
              (std::vector<std::string>{std::to_string(*first) + ":detected:0",
                                        std::to_string(*second) + ":low_confidence:1"}));
    EXPECT_EQ(one("SELECT status || ':' || request_count || ':' || last_error FROM skip_intro_jobs"),
              "low_confidence:2:");
    // One template row per series, season and version, from the first save.
    EXPECT_EQ(one("SELECT COUNT(*) || ':' || MIN(version) || ':' || length(MIN(feature_hash)) FROM "
                  "skip_intro_templates"),
              "1:mock-v1:40");
}

TEST_F(SkipIntroTemplates, AMockEstimateIsNeverSavedAsADetection)
{
    episode({.id = 1});
    const auto job = this->job(1, 1, "running");
    for (const char* status : {"", "detected", "approved"}) {
        SCOPED_TRACE(status);
        const auto saved = save_skip_intro_result(m_media,
                                                  job,
                                                  SkipRecord{{"status", status},
                                                             {"confidence", 0.72},
                                                             {"skip_end_s", 80.0},
                                                             {"evidence", {{"mode", "mock"}}}});
        ASSERT_FALSE(saved.ok());
        EXPECT_NE(saved.error().message.find("Job skip intro " + job.at("id").dump()), std::string::npos)
            << saved.error().message;
    }
    EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM skip_intro_results) || ':' || (SELECT COUNT(*) FROM "
                  "skip_intro_templates) || ':' || (SELECT status FROM skip_intro_jobs)"),
              "0:0:running");
    // A doubt from the estimate may be kept for a person to see; it never reaches players (SkipIntroReview).
    EXPECT_TRUE(save_skip_intro_result(
                    m_media, job, SkipRecord{{"confidence", 0.4}, {"evidence", {{"mode", "mock"}}}})
                    .ok());
}

TEST_F(SkipIntroTemplates, TemplatesFromSamples)
{
    SkipIntroTemplateOptions season;
    const auto t = skip_intro_template_from_samples(
        {sample(1, 0, 80, 0.85), sample(2, 0, 85, 0.9), sample(3, 0, 90, 0.8)}, season);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->at("skip_start_s"), 0.0);
    EXPECT_EQ(t->at("skip_end_s"), 85.0);
    EXPECT_EQ(t->at("intro_end_s"), 85.0);
    EXPECT_EQ(t->at("confidence"), 0.79);
    EXPECT_EQ(t->at("method"), "season-template");
    EXPECT_EQ(t->at("evidence").at("sample_result_ids"), SkipRecord({1, 2, 3}));
    EXPECT_EQ(t->at("evidence").at("no_telegram_request"), true);
    EXPECT_EQ(t->at("evidence").at("end_spread_s"), 10.0);

    // Ends spread by 20 s: no season template, a rolling one near the samples' episodes.
    const std::vector<SkipRecord> spread{
        sample(1, 5, 80, 0.9, 0, 1), sample(2, 5, 90, 0.9, 0, 2), sample(3, 5, 100, 0.85, 0, 3)};
    EXPECT_FALSE(skip_intro_template_from_samples(spread, season));
    SkipIntroTemplateOptions rolling;
    rolling.max_end_spread_s = 24;
    rolling.max_start_spread_s = 30;
    rolling.template_kind = kRollingSeasonTemplateKind;
    for (const auto& [number, expected] :
         std::vector<std::pair<std::int64_t, bool>>{{6, true}, {7, false}, {0, true}}) {
        rolling.current_episode_number = number;
        const auto r = skip_intro_template_from_samples(spread, rolling);
        EXPECT_EQ(bool(r), expected) << number;
        if (r) {
            EXPECT_EQ(r->at("confidence"), 0.825);
            EXPECT_EQ(r->at("evidence").at("template_kind"), "rolling-season-template");
            EXPECT_EQ(r->at("evidence").at("rolling"), true);
        }
    }

    // An intro of 15 s or less is no intro.
    EXPECT_FALSE(skip_intro_template_from_samples({sample(1, 10, 25, 0.9), sample(2, 10, 25, 0.9)}, season));
    EXPECT_TRUE(
        skip_intro_template_from_samples({sample(1, 10, 25.5, 0.9), sample(2, 10, 25.5, 0.9)}, season));
    // A sample below the minimum confidence spoils the template.
    EXPECT_FALSE(skip_intro_template_from_samples({sample(1, 0, 80, 0.79), sample(2, 0, 80, 0.9)}, season));

    // The current episode's length against the samples' mean.
    const std::vector<SkipRecord> timed{
        sample(1, 0, 80, 0.9, 1000), sample(2, 0, 80, 0.9, 1000), sample(3, 0, 80, 0.9)};
    for (const auto& [duration, expected] : std::vector<std::pair<double, bool>>{
             {1500, false}, {1450, true}, {650, true}, {640, false}, {0, true}}) {
        season.current_duration = duration;
        const auto r = skip_intro_template_from_samples(timed, season);
        EXPECT_EQ(bool(r), expected) << duration;
        if (r) {
            EXPECT_EQ(r->at("evidence").at("duration_checked"), duration > 0);
        }
    }
}

TEST_F(SkipIntroTemplates, SeasonProfiles)
{
    const auto seed = skip_intro_season_profile({});
    EXPECT_EQ(seed.at("state"), "seed");
    EXPECT_EQ(seed.at("should_force_deep_seed"), true);
    EXPECT_TRUE(seed.at("start_spread_s").is_null());
    EXPECT_FALSE(seed.contains("rolling_start_spread_s"));

    // Five samples, newest first, whose ends spread by 80 s.
    const auto chaotic = skip_intro_season_profile({sample(1, 0, 100, 0.9),
                                                    sample(2, 0, 180, 0.9),
                                                    sample(3, 0, 100, 0.9),
                                                    sample(4, 0, 180, 0.9),
                                                    sample(5, 0, 100, 0.9)});
    EXPECT_EQ(chaotic.at("state"), "chaotic");
    EXPECT_EQ(chaotic.at("suppress_deep_probe"), true);
    EXPECT_EQ(chaotic.at("recent_end_spread_s"), 80.0);
    const auto rolling = skip_intro_season_profile({sample(1, 0, 100, 0.9),
                                                    sample(2, 0, 100, 0.85),
                                                    sample(3, 0, 100, 0.9),
                                                    sample(4, 0, 180, 0.9),
                                                    sample(5, 0, 180, 0.9)});
    EXPECT_EQ(rolling.at("chaotic"), true);
    EXPECT_EQ(rolling.at("state"), "rolling_stable");
    EXPECT_EQ(rolling.at("suppress_deep_probe"), false);
    EXPECT_EQ(rolling.at("min_sample_confidence"), 0.85);
    const auto stable =
        skip_intro_season_profile({sample(1, 0, 100, 0.9), sample(2, 0, 110, 0.9), sample(3, 0, 95, 0.9)});
    EXPECT_EQ(stable.at("state"), "stable");
    EXPECT_EQ(stable.at("should_force_deep_seed"), false);
    EXPECT_EQ(
        skip_intro_season_profile({sample(1, 0, 100, 0.9), sample(2, 0, 150, 0.9), sample(3, 0, 200, 0.9)})
            .at("state"),
        "mixed");
}

TEST_F(SkipIntroTemplates, OnlyMeasuredResultsOfOtherEpisodesAreSamples)
{
    for (std::int64_t e = 1; e <= 6; ++e)
        episode({.id = e, .episode = e});
    const auto job = this->job(6, 6);
    result({.key = key_of(m_library, 1), .method = "season-template", .episode_id = 1});
    result({.key = key_of(m_library, 2), .method = "mock", .episode_id = 2});
    result({.key = key_of(m_library, 6), .episode_id = 6});
    result({.key = key_of(m_library, 3), .confidence = 0.79, .episode_id = 3});
    result({.key = key_of(m_library, 4), .status = "low_confidence", .episode_id = 4});
    const auto real = result({.key = key_of(m_library, 5), .status = "approved", .episode_id = 5});
    result({.key = key_of(m_library, 5), .episode_id = 5, .is_primary = 0});
    result({.key = "other", .episode_id = 5, .season = 2});
    const auto samples = skip_intro_real_sample_rows_for_job(m_media, job);
    ASSERT_TRUE(samples.ok()) << samples.error().message;
    ASSERT_EQ(samples->size(), 1u);
    EXPECT_EQ(samples->front().at("id"), real);
    EXPECT_EQ(samples->front().at("episode_duration"), 1500.0);
    EXPECT_EQ(samples->front().at("sample_episode_number"), 5);
    // Season 0 and a job without a series key never have samples.
    auto no_season = job;
    no_season["season_number"] = 0;
    EXPECT_TRUE(skip_intro_real_sample_rows_for_job(m_media, no_season)->empty());
    const auto profile = skip_intro_season_analysis_for_job(m_media, job);
    ASSERT_TRUE(profile.ok());
    EXPECT_EQ(profile->at("state"), "seed");
    EXPECT_EQ(profile->at("sample_count"), 1);
}

TEST_F(SkipIntroTemplates, ACandidateFallsBackToTheRollingTemplate)
{
    for (std::int64_t e = 1; e <= 4; ++e)
        episode({.id = e, .episode = e});
    result({.key = key_of(m_library, 1), .end = 80, .updated_at = "2026-01-01 00:00:01", .episode_id = 1});
    result({.key = key_of(m_library, 2), .end = 90, .updated_at = "2026-01-01 00:00:02", .episode_id = 2});
    result({.key = key_of(m_library, 3),
            .end = 100,
            .confidence = 0.85,
            .updated_at = "2026-01-01 00:00:03",
            .episode_id = 3});
    const auto candidate = skip_intro_template_candidate_for_job(m_media, this->job(4, 4));
    ASSERT_TRUE(candidate.ok()) << candidate.error().message;
    ASSERT_TRUE(*candidate);
    EXPECT_EQ((**candidate).at("evidence").at("template_kind"), "rolling-season-template");
    EXPECT_EQ((**candidate).at("confidence"), 0.825);
    EXPECT_EQ((**candidate).at("skip_end_s"), 90.0);
    SkipIntroCandidateOptions four;
    four.min_samples = 4;
    EXPECT_FALSE(*skip_intro_template_candidate_for_job(m_media, this->job(4, 5), four));
}

TEST_F(SkipIntroTemplates, TheBatchAppliesTheTemplateAndLeavesFailingCandidatesPending)
{
    for (std::int64_t e = 1; e <= 3; ++e) {
        episode({.id = e, .episode = e});
        result({.key = key_of(m_library, e), .start = 2, .end = 80, .episode_id = e});
    }
    episode({.id = 4, .episode = 4});
    episode({.id = 5, .episode = 5, .duration = 4500}); // three times as long: another kind of episode
    const auto seed = this->job(4, 4);
    this->job(5, 5);
    this->job(6, 6, "failed");
    const auto counts = apply_skip_intro_template_batch_for_season(m_media, seed);
    ASSERT_TRUE(counts.ok()) << counts.error().message;
    EXPECT_EQ(counts->applied, 1);
    EXPECT_EQ(counts->skipped, 1);
    EXPECT_EQ(counts->errors, 0);
    EXPECT_EQ(strings(m_media.file(),
                      "SELECT episode_number || ':' || status FROM skip_intro_jobs ORDER BY episode_number"),
              (std::vector<std::string>{"4:detected", "5:pending", "6:failed"}));
    EXPECT_EQ(one("SELECT method || ':' || skip_start_s || ':' || skip_end_s FROM skip_intro_results WHERE "
                  "episode_id = 4"),
              "season-template:2.0:80.0");
    EXPECT_EQ(
        one("SELECT level || ':' || message || ':' || context_json FROM skip_intro_events"),
        "info:Skip applicato da template stagione in batch.:{\"batch_template\": true, \"confidence\": 0.89, "
        "\"library_id\": " +
            std::to_string(m_library) +
            ", \"method\": \"season-template\", \"season_number\": 1, \"series_key\": \"show\"}");
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_runs"), "0");
    auto no_series = seed;
    no_series["series_key"] = "";
    EXPECT_EQ(apply_skip_intro_template_batch_for_season(m_media, no_series)->applied, 0);
}

TEST_F(SkipIntroTemplates, TwoBatchesOverOneSeasonApplyEachJobOnce)
{
    for (std::int64_t e = 1; e <= 3; ++e) {
        episode({.id = e, .episode = e});
        result({.key = key_of(m_library, e), .end = 80, .episode_id = e});
    }
    std::vector<SkipRecord> jobs;
    for (std::int64_t e = 4; e <= 23; ++e) {
        episode({.id = e, .episode = e});
        jobs.push_back(this->job(e, e));
    }
    SkipIntroBatchCounts a, b;
    bool ok_a = false, ok_b = false;
    std::thread t1([&] {
        auto r = apply_skip_intro_template_batch_for_season(m_media, jobs.front());
        ok_a = r.ok();
        if (ok_a)
            a = *r;
    });
    std::thread t2([&] {
        auto r = apply_skip_intro_template_batch_for_season(m_media, jobs.back());
        ok_b = r.ok();
        if (ok_b)
            b = *r;
    });
    t1.join();
    t2.join();
    ASSERT_TRUE(ok_a && ok_b);
    EXPECT_EQ(a.applied + b.applied, 20);
    EXPECT_EQ(a.errors + b.errors, 0);
    EXPECT_EQ(
        one("SELECT COUNT(*) || ':' || COUNT(DISTINCT logical_episode_key) FROM skip_intro_results WHERE "
            "method = 'season-template'"),
        "20:20");
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_jobs WHERE status <> 'detected'"), "0");
}

} // namespace
} // namespace qv::storage::media::test
