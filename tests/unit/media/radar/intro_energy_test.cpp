#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/radar/intro_detector.h"
#include "support/fake_clock.h"

namespace qv::media::radar::test {
namespace {

/// `count` windows of `energy` after `windows`.
std::vector<double> then(std::vector<double> windows, std::size_t count, double energy)
{
    windows.insert(windows.end(), count, energy);
    return windows;
}

Record fast_record(double end, double confidence)
{
    return Record{{"status", confidence >= 0.7 ? "detected" : "low_confidence"},
                  {"intro_start_s", 0.0},
                  {"intro_end_s", end},
                  {"skip_start_s", 0.0},
                  {"skip_end_s", end},
                  {"confidence", confidence}};
}

TEST(IntroEnergy, EqualWindowsGiveALowConfidenceFallbackIntro)
{
    const auto windows = then({}, 90, 500);
    const auto est = estimate_intro_from_energy(windows, 1500);
    EXPECT_DOUBLE_EQ(est.start_s, 0);
    EXPECT_DOUBLE_EQ(est.end_s, 30);
    EXPECT_DOUBLE_EQ(est.confidence, 0.62);
    const auto r = candidate_from_energies(windows, 1500, {});
    EXPECT_EQ(r["status"], "low_confidence");
    EXPECT_EQ(r["intro_start_s"], 0.0);
    EXPECT_EQ(r["skip_end_s"], 30.0);
    EXPECT_EQ(r["evidence"]["energy_windows"], 90);
    EXPECT_EQ(r["evidence"]["start_policy"], "detected-from-start");
}

TEST(IntroEnergy, LoudThenQuietIsDetectedWithoutADeepProbe)
{
    const auto windows = then(then({}, 20, 1000), 70, 100);
    const auto r = candidate_from_energies(windows, 1500, {});
    EXPECT_EQ(r["status"], "detected");
    EXPECT_EQ(r["intro_start_s"], 0.0);
    EXPECT_EQ(r["intro_end_s"], 40.0);
    EXPECT_EQ(r["confidence"], 0.86);
    EXPECT_FALSE(should_probe_deep(r, 25 * 60, false));
}

TEST(IntroEnergy, AShortEpisodeCapsTheEnd)
{
    // 400 s: the end is held at max(24, 12 % of the duration) = 48 s.
    const auto windows = then(then({}, 40, 1000), 50, 100);
    EXPECT_DOUBLE_EQ(estimate_intro_from_energy(windows, 400).end_s, 48);
    EXPECT_DOUBLE_EQ(estimate_intro_from_energy(windows, 0).end_s, 80);
}

TEST(IntroEnergy, ALateFastEndAsksTheDeepProbeWhichWinsOnlyFarEnoughAndSureEnough)
{
    EXPECT_TRUE(should_probe_deep(fast_record(170, 0.86), 45 * 60, false));
    EXPECT_TRUE(should_probe_deep(fast_record(30, 0.86), 45 * 60, false));
    EXPECT_TRUE(should_probe_deep(fast_record(90, 0.81), 45 * 60, false));
    EXPECT_FALSE(should_probe_deep(fast_record(90, 0.82), 45 * 60, false));
    EXPECT_FALSE(should_probe_deep(Record::object(), 45 * 60, true));

    struct Case
    {
        double fast_conf, deep_end, deep_conf;
        bool wins;
    };

    for (const auto& c : {Case{0.80, 216, 0.80, true},
                          Case{0.80, 215, 0.80, false}, // not past 215 s
                          Case{0.80, 260, 0.73, false}, // below 0.74
                          Case{0.90, 260, 0.81, false}, // below the fast confidence minus 0.08
                          Case{0.90, 260, 0.82, true},
                          Case{0.60, 260, 0.74, true}}) {
        EXPECT_EQ(prefer_deep_candidate(fast_record(170, c.fast_conf), fast_record(c.deep_end, c.deep_conf)),
                  c.wins)
            << c.fast_conf << " " << c.deep_end << " " << c.deep_conf;
    }
}

TEST(IntroEnergy, ForcingReachesOnlyLongEnoughEpisodes)
{
    const auto doubtful = fast_record(30, 0.62);
    EXPECT_FALSE(should_probe_deep(doubtful, 200, true));
    EXPECT_FALSE(should_probe_deep(doubtful, 200, false));
    EXPECT_TRUE(should_probe_deep(doubtful, 500, true));
    EXPECT_FALSE(should_probe_deep(doubtful, 500, false));
    EXPECT_TRUE(should_probe_deep(fast_record(60, 0.86), 0, true));
}

TEST(IntroEnergy, BothDeepStartPolicies)
{
    CandidateParams deep;
    deep.offset_seconds = 180;
    deep.probe = "deep";
    deep.max_relative_end_s = 300;
    // The intro begins with the probe: it is backed off 75 s from its end (never before the probe).
    const auto backoff = candidate_from_energies(then(then({}, 20, 1000), 70, 100), 2700, deep);
    EXPECT_EQ(backoff["evidence"]["start_policy"], "deep-window-backoff-75s");
    EXPECT_EQ(backoff["intro_start_s"], 180.0);
    EXPECT_EQ(backoff["intro_end_s"], 220.0);
    EXPECT_EQ(backoff["confidence"], 0.83);
    // A quiet lead-in of 10 s: the start the energies show is kept.
    const auto energy = candidate_from_energies(then(then(then({}, 5, 100), 20, 1000), 65, 100), 2700, deep);
    EXPECT_EQ(energy["evidence"]["start_policy"], "deep-window-energy-start");
    EXPECT_EQ(energy["intro_start_s"], 190.0);
    EXPECT_EQ(energy["intro_end_s"], 230.0);
    EXPECT_EQ(energy["evidence"]["relative_start_s"], 10.0);
}

TEST(IntroEnergy, FewerThanTwoWindowsAskForAManualCheckWithoutThrowing)
{
    EXPECT_DOUBLE_EQ(estimate_intro_from_energy({}, 0).end_s, 82);
    EXPECT_DOUBLE_EQ(estimate_intro_from_energy({}, 0).confidence, 0.55);
    EXPECT_NO_THROW((void)estimate_intro_from_energy({700}, 0));
    const auto r = candidate_from_energies({700}, 1, {});
    EXPECT_EQ(r["status"], "fallback_required");
    EXPECT_EQ(r["evidence"]["mode"], "too-short");
    EXPECT_EQ(r["confidence"], 0.0);
}

TEST(IntroEnergy, TheSeasonProfileIsCompacted)
{
    Record profile = {
        {"state", "stable"}, {"sample_count", 9}, {"noise", 1}, {"sample_result_ids", Record::array()}};
    for (int i = 0; i < 12; ++i)
        profile["sample_result_ids"].push_back(i);
    const auto c = compact_season_profile(profile);
    EXPECT_EQ(c["state"], "stable");
    EXPECT_FALSE(c.contains("noise"));
    EXPECT_EQ(c["sample_result_ids"].size(), 8u);
}

/// The probe steps over windows given by the test, counting the decodes.
class ScriptedDetector final : public FfmpegAudioProbeDetector
{
public:
    using FfmpegAudioProbeDetector::FfmpegAudioProbeDetector;
    std::vector<double> fast, deep;
    mutable std::atomic<int> decodes{0};
    mutable double deep_start = -1;

    std::vector<double>
    extract_energy_windows(const std::string&, double, double start, std::optional<double>) const override
    {
        ++decodes;
        if (start > 0) {
            deep_start = start;
            return deep;
        }
        return fast;
    }
};

TEST(IntroEnergy, SuppressKeepsADoubtOutOfTheDeepProbe)
{
    ScriptedDetector d;
    d.fast = then({}, 90, 500);
    FfmpegAudioProbeDetector::ProbeOptions o;
    o.suppress_deep_probe = true;
    o.season_profile = {{"state", "chaotic"}, {"suppress_deep_probe", true}};
    const auto r = d.detect_from_source("/x.mkv", 2700, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(d.decodes.load(), 1);
    EXPECT_EQ((*r)["status"], "low_confidence");
    EXPECT_LE((*r)["confidence"].get<double>(), 0.69);
    EXPECT_EQ((*r)["evidence"]["deep_probe"]["suppressed"], true);
    EXPECT_EQ((*r)["evidence"]["deep_probe"]["would_have_probed"], true);
    EXPECT_EQ((*r)["evidence"]["doubt_isolated"], true);
    EXPECT_EQ((*r)["evidence"]["season_profile"]["state"], "chaotic");
}

TEST(IntroEnergy, ADeepAnswerFarEnoughReplacesTheFastOne)
{
    ScriptedDetector d;
    d.fast = then({}, 90, 500);
    d.deep = then(then(then({}, 10, 100), 23, 1000), 117, 100);
    FfmpegAudioProbeDetector::ProbeOptions o;
    o.method = "ffmpeg-http";
    o.source_label = "quiverly-stream";
    o.request_count = 1;
    const auto r = d.detect_from_source("http://127.0.0.1:1/5?chid=1", 2700, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(d.decodes.load(), 2);
    EXPECT_DOUBLE_EQ(d.deep_start, 180);
    EXPECT_EQ((*r)["evidence"]["probe"], "deep");
    EXPECT_EQ((*r)["intro_start_s"], 200.0);
    EXPECT_EQ((*r)["intro_end_s"], 246.0);
    EXPECT_EQ((*r)["request_count"], 2);
    EXPECT_EQ((*r)["analyzed_seconds"], 480.0);
    EXPECT_EQ((*r)["evidence"]["deep_probe"]["used"], true);

    // A deep probe that decodes nothing leaves the fast answer, marked unavailable.
    ScriptedDetector none;
    none.fast = d.fast;
    const auto kept = none.detect_from_source("/x.mkv", 2700, {});
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["evidence"]["probe"], "fast");
    EXPECT_EQ((*kept)["evidence"]["deep_probe"]["available"], false);
    EXPECT_EQ((*kept)["request_count"], 0);
}

TEST(IntroDetector, TheEstimateAndTheManualCheck)
{
    MockSkipIntroDetector mock;
    const auto manual = mock.detect_with_context(Record{{"id", 1}}, Record::object());
    EXPECT_EQ(manual["status"], "fallback_required");
    EXPECT_EQ(manual["evidence"]["reason"], "nessun riferimento streammabile o file locale");

    const Record job{{"channel_id", "-1001"}, {"message_id", "5"}};
    const auto unknown = mock.detect_with_context(job, Record::object());
    EXPECT_EQ(unknown["intro_end_s"], 82.0);
    EXPECT_EQ(unknown["confidence"], 0.72);
    EXPECT_EQ(unknown["status"], "detected");
    EXPECT_EQ(unknown["method"], "mock");
    EXPECT_EQ(unknown["evidence"]["mode"], "mock");
    EXPECT_EQ(unknown["evidence"]["source"], "telegram-range");
    const auto short_one = mock.detect_with_context(job, Record{{"duration", 300}});
    EXPECT_EQ(short_one["intro_end_s"], 36.0);
    EXPECT_EQ(short_one["confidence"], 0.45);
    EXPECT_EQ(short_one["analyzed_seconds"], 300.0);
}

TEST(IntroDetector, AnAnsweringServerIsAskedOncePerTenSeconds)
{
    qv::FakeClock clock;
    int asked = 0;
    std::vector<std::string> roots;
    bool up = true;
    DetectorSetup setup;
    setup.clock = &clock;
    setup.stream_base_url = "http://0.0.0.0:8099/";
    setup.probe_server = [&](const std::string& root) {
        ++asked;
        roots.push_back(root);
        return up;
    };
    FfmpegAudioProbeDetector d(setup);
    const auto url = d.stream_url("-1001", "77");
    EXPECT_EQ(url, "http://0.0.0.0:8099/77?chid=-1001");
    EXPECT_TRUE(d.server_looks_available(url));
    clock.advance(std::chrono::seconds(9));
    EXPECT_TRUE(d.server_looks_available(url));
    EXPECT_EQ(asked, 1);
    clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(d.server_looks_available(url));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(roots.front(), "http://127.0.0.1:8099/");
    // A refusal is not remembered: the next episode asks again.
    up = false;
    clock.advance(std::chrono::seconds(11));
    EXPECT_FALSE(d.server_looks_available(url));
    EXPECT_FALSE(d.server_looks_available(url));
    EXPECT_EQ(asked, 4);
    EXPECT_FALSE(d.server_looks_available("no-location"));
    EXPECT_EQ(asked, 4);
}

} // namespace
} // namespace qv::media::radar::test
