#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/radar/radar_run.h"
#include "support/fake_clock.h"
#include "unit/storage/media/skip_intro_fixture.h"

namespace qv::media::radar::test {
namespace {

using namespace std::chrono_literals;
using storage::media::skip_intro_int;
using storage::media::skip_intro_text;

/// A detector that answers what the test says and counts how many of its calls overlap.
class FakeDetector final : public IntroDetector
{
public:
    explicit FakeDetector(Clock& clock)
        : m_clock(clock)
    {}

    /// The answer for a job; may throw. Default: a measured intro 0..60 s at 0.75 (no season template).
    std::function<Record(const Record&)> answer;
    /// How long a call holds its turn at most, waiting for company (a bound, not a measurement).
    std::chrono::milliseconds hold{0};
    int company = 1;

    Record detect(const Record& job) override
    {
        const int now_active = ++m_active;
        {
            const std::lock_guard lock(m_mutex);
            max_active = std::max(max_active, now_active);
            calls.push_back({job, m_clock.steady_now(), now_active, limit_seen.load()});
        }
        const auto until = std::chrono::steady_clock::now() + hold;
        while (m_active.load() < company && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);

        struct Leave
        {
            std::atomic<int>& n;

            ~Leave() { --n; }
        } leave{m_active};

        if (answer)
            return answer(job);
        return measured(0.75);
    }

    static Record measured(double confidence)
    {
        return Record{{"status", confidence >= 0.7 ? "detected" : "low_confidence"},
                      {"method", "fake"},
                      {"version", "fake-v1"},
                      {"intro_start_s", 0.0},
                      {"intro_end_s", 60.0},
                      {"skip_start_s", 0.0},
                      {"skip_end_s", 60.0},
                      {"confidence", confidence},
                      {"request_count", 1},
                      {"bytes_downloaded", 0},
                      {"analyzed_seconds", 180.0},
                      {"evidence", {{"mode", "fake"}}}};
    }

    std::string method() const override { return "fake"; }

    std::string version() const override { return "fake-v1"; }

    struct Call
    {
        Record job;
        std::chrono::steady_clock::time_point at;
        int active = 0;
        int limit = 0;
    };

    std::mutex m_mutex;
    std::vector<Call> calls;
    int max_active = 0;
    std::atomic<int> limit_seen{0};

private:
    Clock& m_clock;
    std::atomic<int> m_active{0};
};

/// Counts the bookings; refuses every lease when told to.
class FakeBooking final : public RadarBooking
{
public:
    bool refuse = false;
    std::atomic<int> acquired{0}, released{0}, successes{0}, failures{0};

    std::optional<std::vector<std::string>> filter(const std::vector<Record>&, const std::string&) override
    {
        return std::nullopt;
    }

    std::optional<std::string> acquire(const Record&, const std::string&, const Record&) override
    {
        if (refuse)
            return std::nullopt;
        return "lease-" + std::to_string(++acquired);
    }

    void release(const std::string&, const std::string&, const std::string&) override { ++released; }

    void success(const Record&, const std::string&, const Record&) override { ++successes; }

    void failure(const Record&,
                 const std::string&,
                 const std::string&,
                 const std::string&,
                 std::int64_t,
                 const Record&) override
    {
        ++failures;
    }
};

class RadarRun : public storage::media::test::SkipIntroFixture
{
protected:
    void episodes(int count, int season = 1)
    {
        for (int i = 1; i <= count; ++i)
            episode({.id = m_next_id++, .season = season, .episode = i});
    }

    void bots(int count)
    {
        for (int i = 1; i <= count; ++i) {
            const auto key = storage::media::test::quoted("bot" + std::to_string(i));
            sql("INSERT INTO media_library_bots (bot_key, label, created_at, updated_at) VALUES (" + key +
                ", 'Bot', 'x', 'x'); INSERT INTO media_library_bot_links (library_id, bot_key, created_at, "
                "updated_at) VALUES (" +
                std::to_string(library()) + ", " + key + ", 'x', 'x')");
        }
    }

    RadarResult run(SkipIntroSystemHealth health = system_health_of(10, 0.5))
    {
        RadarSetup setup;
        setup.media = m_media;
        setup.library_id = library();
        setup.detector = detector;
        setup.booking = booking;
        setup.clock = &clock;
        setup.sleep = [this](std::chrono::milliseconds step) {
            clock.advance(step);
        };
        setup.health = [health] {
            return health;
        };
        setup.jitter = [] {
            return 1.0;
        };
        RadarEvents events;
        events.log_line = [this](const std::string& line) {
            const std::lock_guard lock(m_mutex);
            lines.push_back(line);
            static const std::regex change(R"(Parallelismo adattivo: \d->(\d))");
            std::smatch m;
            if (std::regex_search(line, m, change)) {
                detector->limit_seen = std::stoi(m[1]);
                sequence.push_back("L:" + line.substr(line.find("Radar: ") + 7));
            }
        };
        events.progress_changed = [this](const Record& p) {
            const std::lock_guard lock(m_mutex);
            progress.push_back(p);
            const auto status = skip_intro_text(p["current"], "status");
            if (!status.empty() && status != "running")
                sequence.push_back("P:" + status);
        };
        events.snapshot_ready = [this](const Record& s) {
            snapshot = s;
        };
        events.finished_result = [this](bool ok, const std::string& message) {
            finished.push_back({ok, message});
        };
        m_run = std::make_unique<SkipIntroRadarRun>(std::move(setup), std::move(events));
        if (on_created)
            on_created(*m_run);
        return m_run->run();
    }

    bool logged(const std::string& text)
    {
        const std::lock_guard lock(m_mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    }

    FakeClock clock;
    std::shared_ptr<FakeDetector> detector = std::make_shared<FakeDetector>(clock);
    std::shared_ptr<FakeBooking> booking;
    std::function<void(SkipIntroRadarRun&)> on_created;
    std::mutex m_mutex;
    std::vector<std::string> lines;
    std::vector<std::string> sequence;
    std::vector<Record> progress;
    Record snapshot;
    std::vector<RadarResult> finished;
    std::unique_ptr<SkipIntroRadarRun> m_run;
    std::int64_t m_next_id = 1;
};

TEST_F(RadarRun, WithoutAccountsOneLocalThreadDoesTheWork)
{
    episodes(4);
    detector->hold = 20ms;
    detector->company = 2;
    const auto r = run();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, kRadarCompleted);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].ok);
    EXPECT_EQ(snapshot["worker_limit"], 0);
    EXPECT_TRUE(logged("Radar: Nessun account/bot MTProto autorizzato rilevato per questa libreria."));
    EXPECT_TRUE(logged("Radar: Parallelismo adattivo pronto: iniziale 1, massimo 1."));
    EXPECT_TRUE(logged("Radar: Coda pronta: 4 episodi. Avvio analisi sugli elementi ancora in coda."));
    EXPECT_EQ(detector->max_active, 1);
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_runs WHERE worker_account_id = 'local-radar'"), "4");
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_jobs WHERE status = 'detected'"), "4");
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_results WHERE is_primary = 1"), "4");
    EXPECT_TRUE(logged("S01E01 - Ep 1: skip trovato e salvato. Confidenza 0.75."));
    // Progress: at the start, after every claim and after every finished job.
    EXPECT_EQ(progress.size(), 1u + 4u + 4u);
    EXPECT_EQ(progress.back()["library_done"], 4);
    EXPECT_EQ(progress.back()["episode_done"], 1);
}

TEST_F(RadarRun, TwoAccountsStartAtTwoAndNeverPassIt)
{
    episodes(14);
    bots(2);
    detector->hold = 200ms;
    detector->company = 2;
    EXPECT_TRUE(run().ok);
    EXPECT_EQ(snapshot["worker_limit"], 2);
    EXPECT_TRUE(logged("Parallelismo adattivo pronto: iniziale 2, massimo 2."));
    EXPECT_EQ(detector->max_active, 2);
    EXPECT_FALSE(logged("Parallelismo adattivo: 2->3"));
    EXPECT_EQ(one("SELECT COUNT(DISTINCT worker_account_id) FROM skip_intro_runs"), "2");
}

TEST_F(RadarRun, FiveAccountsGrowToFourAfterCleanJobsAndNeverPassTheLimitOfTheMoment)
{
    episodes(24);
    bots(5);
    detector->hold = 100ms;
    detector->company = 4;
    EXPECT_TRUE(run().ok);
    EXPECT_TRUE(logged("Parallelismo adattivo pronto: iniziale 2, massimo 4."));
    EXPECT_TRUE(logged("Radar: Parallelismo adattivo: 2->3 (stabile (ok: cpu 10%, ram libera 50%))."));
    EXPECT_TRUE(logged("Radar: Parallelismo adattivo: 3->4 (stabile"));
    EXPECT_LE(detector->max_active, 4);
    for (const auto& c : detector->calls)
        EXPECT_LE(c.active, std::max(2, c.limit));
    // 2->3 after six clean jobs, 3->4 after ten more.
    std::vector<std::string> order;
    for (const auto& s : sequence)
        order.push_back(s.substr(0, 2) == "L:" ? s.substr(0, 28) : s);
    const auto first =
        std::find_if(order.begin(), order.end(), [](const std::string& s) { return s[0] == 'L'; });
    ASSERT_NE(first, order.end());
    EXPECT_EQ(std::count(order.begin(), first, "P:detected"),
              5); // the sixth's line comes before its progress
    const auto second =
        std::find_if(first + 1, order.end(), [](const std::string& s) { return s[0] == 'L'; });
    ASSERT_NE(second, order.end());
    EXPECT_EQ(std::count(first, second, "P:detected"), 10);
}

TEST_F(RadarRun, AFailedJobLowersByOneAndBlocksRaisingForTwelve)
{
    episodes(40);
    bots(5);
    detector->answer = [](const Record& job) -> Record {
        if (skip_intro_int(job, "episode_number") == 9)
            throw std::runtime_error("decoder exploded");
        return FakeDetector::measured(0.75);
    };
    EXPECT_TRUE(run().ok);
    EXPECT_EQ(one("SELECT status || '|' || last_error FROM skip_intro_jobs WHERE episode_number = 9"),
              "failed|decoder exploded");
    EXPECT_TRUE(logged("S01E09 - Ep 9: errore durante l'analisi. decoder exploded"));
    std::vector<std::string> order = sequence;
    const auto lowered = std::find_if(order.begin(), order.end(), [](const std::string& s) {
        return s.find("->2 (job failed)") != std::string::npos;
    });
    ASSERT_NE(lowered, order.end());
    EXPECT_EQ(*(lowered + 1), "P:failed");
    const auto raised =
        std::find_if(lowered + 1, order.end(), [](const std::string& s) { return s[0] == 'L'; });
    ASSERT_NE(raised, order.end());
    EXPECT_NE(raised->find("2->3 (stabile"), std::string::npos);
    // Twelve clean jobs push the failure out of the window: the twelfth's line comes before its progress.
    EXPECT_EQ(std::count(lowered, raised, "P:detected"), 11);
}

TEST_F(RadarRun, AFloodWaitRequeuesTheJobDropsToOneAndHoldsEveryClaim)
{
    episodes(5);
    bots(2);
    std::atomic<bool> flooded{false};
    detector->answer = [&](const Record& job) -> Record {
        if (skip_intro_int(job, "episode_number") == 1 && !flooded.exchange(true))
            throw FloodWaitError(30);
        return FakeDetector::measured(0.75);
    };
    EXPECT_TRUE(run().ok);
    EXPECT_TRUE(logged("Radar: Parallelismo adattivo: 2->1 (FloodWait rilevato)."));
    EXPECT_TRUE(logged("S01E01 - Ep 1: Telegram chiede attesa, riprovo piu tardi."));
    EXPECT_EQ(
        one("SELECT COUNT(*) FROM skip_intro_events WHERE message = 'Telegram richiede attesa di 30s.'"),
        "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_runs WHERE outcome = 'flood_wait'"), "1");
    const auto& calls = detector->calls;
    const auto flood = std::find_if(calls.begin(), calls.end(), [](const auto& c) {
        return skip_intro_int(c.job, "episode_number") == 1;
    });
    ASSERT_NE(flood, calls.end());
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& c : calls)
        if (c.at > flood->at && (!next || c.at < *next))
            next = c.at;
    ASSERT_TRUE(next);
    const double waited = std::chrono::duration<double>(*next - flood->at).count();
    EXPECT_GE(waited, 30.5);
    EXPECT_LE(waited, 32.0);
    // The job came back with the wait as its error and was measured after it.
    const auto again = std::find_if(calls.begin(), calls.end(), [&](const auto& c) {
        return &c != &*flood && skip_intro_int(c.job, "episode_number") == 1;
    });
    ASSERT_NE(again, calls.end());
    EXPECT_EQ(skip_intro_text(again->job, "last_error"), "FloodWait 30s");
    EXPECT_EQ(one("SELECT status FROM skip_intro_jobs WHERE episode_number = 1"), "detected");
}

TEST_F(RadarRun, ForceDeepReviewForcesTheDeepProbeUnlessATemplateApplies)
{
    episodes(1);
    ASSERT_TRUE(storage::media::enqueue_skip_intro_jobs(m_media, library()).ok());
    sql("UPDATE skip_intro_jobs SET last_error = 'force_deep_review'");
    EXPECT_TRUE(run().ok);
    ASSERT_EQ(detector->calls.size(), 1u);
    EXPECT_EQ(detector->calls[0].job["skip_intro_force_deep_probe"], true);
    EXPECT_EQ(detector->calls[0].job["skip_intro_suppress_deep_probe"], false);
    EXPECT_TRUE(detector->calls[0].job["skip_intro_season_profile"].is_object());
}

TEST_F(RadarRun, ASeasonTemplateSparesTheDetector)
{
    episodes(4);
    for (std::int64_t id = 1; id <= 3; ++id)
        result({.key = "sample" + std::to_string(id),
                .start = 0,
                .end = 90,
                .confidence = 0.9,
                .episode_id = id});
    ASSERT_TRUE(storage::media::enqueue_skip_intro_jobs(m_media, library()).ok());
    sql("UPDATE skip_intro_jobs SET last_error = 'force_deep_review' WHERE episode_number = 4");
    EXPECT_TRUE(run().ok);
    EXPECT_TRUE(detector->calls.empty());
    EXPECT_EQ(one("SELECT status FROM skip_intro_jobs WHERE episode_number = 4"), "detected");
    // The first episode takes the template; the batch after it gives it to the rest of the season.
    EXPECT_TRUE(logged("S01E01 - Ep 1: skip applicato da template stagione."));
    EXPECT_TRUE(logged("Radar: Template stagione in batch: 3 episodi applicati per show S01."));
    EXPECT_EQ(
        one("SELECT COUNT(*) FROM skip_intro_results WHERE is_primary = 1 AND method = 'season-template'"),
        "4");
}

TEST_F(RadarRun, AStopLetsTheRunningJobFinishWithItsResult)
{
    episodes(5);
    detector->answer = [this](const Record&) {
        m_run->request_stop();
        return FakeDetector::measured(0.75);
    };
    const auto r = run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, kRadarStopped);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].message, "Stop sicuro richiesto: il job corrente e' stato chiuso prima di uscire.");
    EXPECT_EQ(detector->calls.size(), 1u);
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_results"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_jobs WHERE status = 'pending'"), "4");
}

TEST_F(RadarRun, DetectorErrorsAndTooShortAudio)
{
    episodes(3);
    detector->answer = [](const Record& job) -> Record {
        switch (skip_intro_int(job, "episode_number")) {
        case 1:
            throw std::out_of_range("list index out of range");
        case 2:
            return Record{{"status", "fallback_required"},
                          {"method", "ffmpeg-lite"},
                          {"version", "ffmpeg-lite-v1"},
                          {"confidence", 0.0},
                          {"evidence", {{"mode", "too-short"}}}};
        default:
            throw std::runtime_error("ffmpeg crashed");
        }
    };
    EXPECT_TRUE(run().ok);
    EXPECT_EQ(one("SELECT status || '|' || last_error FROM skip_intro_jobs WHERE episode_number = 1"),
              "fallback_required|File non streammabile: fallback locale richiesto.");
    EXPECT_EQ(one("SELECT status FROM skip_intro_jobs WHERE episode_number = 2"), "fallback_required");
    EXPECT_EQ(one("SELECT status || '|' || last_error FROM skip_intro_jobs WHERE episode_number = 3"),
              "failed|ffmpeg crashed");
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_results"), "0");
    EXPECT_TRUE(logged("S01E01 - Ep 1: non analizzabile via stream, serve controllo manuale."));
}

TEST_F(RadarRun, AnEstimateEndsFailedWithoutAResult)
{
    episodes(2);
    RadarSetup setup;
    DetectorSetup plain;
    plain.media = m_media;
    auto mock = std::make_shared<MockSkipIntroDetector>(plain);
    setup.media = m_media;
    setup.library_id = library();
    setup.detector = mock;
    setup.health = [] {
        return system_health_of(10, 0.5);
    };
    EXPECT_TRUE(SkipIntroRadarRun(std::move(setup), {}).run().ok);
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_jobs WHERE status = 'failed' AND last_error = "
                  "'Analisi audio non eseguita: nessun audio decodificato.'"),
              "2");
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_results"), "0");
    // The next enqueue queues them again.
    ASSERT_TRUE(storage::media::enqueue_skip_intro_jobs(m_media, library()).ok());
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_jobs WHERE status = 'pending'"), "2");
}

TEST_F(RadarRun, AConstrainedMachineLowersTheLimit)
{
    episodes(6);
    bots(5);
    detector->hold = 50ms;
    detector->company = 2;
    EXPECT_TRUE(run(system_health_of(95, 0.5)).ok);
    EXPECT_TRUE(
        logged("Radar: Parallelismo adattivo: 2->1 (risorse sotto pressione (cpu 95%, ram libera 50%))."));
    EXPECT_EQ(detector->max_active, 1);
}

TEST_F(RadarRun, ARefusedLeaseStillAnalyses)
{
    episodes(3);
    bots(1);
    booking = std::make_shared<FakeBooking>();
    booking->refuse = true;
    EXPECT_TRUE(run().ok);
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_jobs WHERE status = 'detected'"), "3");
    EXPECT_EQ(booking->released.load(), 0);
    EXPECT_EQ(booking->successes.load(), 3);
}

TEST(RadarRules, HealthScalerAndFloodRules)
{
    EXPECT_EQ(system_health_of(95.4, 0.5).reason, "cpu 95%, ram libera 50%");
    EXPECT_TRUE(system_health_of(50, 0.05).constrained);
    EXPECT_EQ(system_health_of(80, 0.5).reason, "risorse medie: cpu 80%, ram libera 50%");
    EXPECT_FALSE(system_health_of(80, 0.5).healthy);
    EXPECT_EQ(system_health_of(10, 0.5).reason, "ok: cpu 10%, ram libera 50%");
    const auto first = system_health_snapshot();
    EXPECT_GE(first.memory_available_ratio, 0.0);
    EXPECT_LE(first.memory_available_ratio, 1.0);

    SkipIntroAutoScaler scaler(4);
    EXPECT_EQ(scaler.current_limit(), 2);
    // A slow pipeline: an average of five jobs at or above 110 s and 1.75 times the best lowers the limit.
    EXPECT_FALSE(scaler.record_result("detected", 60, "", system_health_of(10, 0.5)));
    std::optional<std::string> message;
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(scaler.record_result("detected", 250, "", system_health_of(10, 0.5)));
    message = scaler.record_result("detected", 250, "", system_health_of(10, 0.5));
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, "Parallelismo adattivo: 2->1 (pipeline lenta: media 212s).");
    EXPECT_EQ(*SkipIntroAutoScaler(3).record_result("pending", 1, "FloodWait 10s", {}),
              "Parallelismo adattivo: 2->1 (FloodWait rilevato).");

    EXPECT_EQ(flood_wait_seconds(FloodWaitError(30)), 30);
    EXPECT_EQ(flood_wait_seconds(std::runtime_error("A flood wait of unknown length")), 60);
    EXPECT_EQ(flood_wait_seconds(std::runtime_error("decoder exploded")), 0);

    WorkerAccount account{"b", "B", "library_bot", {"-1001"}, 1};
    EXPECT_TRUE(account.can_handle("-1001"));
    EXPECT_TRUE(account.can_handle(""));
    EXPECT_FALSE(account.can_handle("-1002"));
    EXPECT_EQ(adaptive_worker_limit({}), 0);
    EXPECT_EQ(adaptive_worker_limit(std::vector<WorkerAccount>(6, account)), 4);
    EXPECT_EQ(scheduler_actor(account)["bot_key"], "b");
    EXPECT_EQ(scheduler_actor(local_radar_account())["bot_key"], "");
}

TEST(RadarRules, LogLines)
{
    const Record job{
        {"series_title", "Show"}, {"season_number", 1}, {"episode_number", 2}, {"episode_title", "Pilot"}};
    const auto at = std::chrono::system_clock::now();
    const auto line = format_log_line(job, "bot", "detected", "x", 0.876, at);
    EXPECT_NE(line.find("] Show S01E02 - Pilot: skip trovato e salvato. Confidenza 0.88."), std::string::npos)
        << line;
    EXPECT_EQ(line.front(), '[');

    struct Case
    {
        const char* phase;
        const char* tail;
    };

    for (const auto& c : {Case{"claim", ": analisi avviata."},
                          Case{"fallback", ": non analizzabile via stream, serve controllo manuale."},
                          Case{"flood_wait", ": Telegram chiede attesa, riprovo piu tardi."},
                          Case{"failed", ": errore durante l'analisi. boom"},
                          Case{"dubbio", ": boom"}}) {
        const auto l = format_log_line(job, "bot", c.phase, "boom", std::nullopt, at);
        EXPECT_EQ(l.substr(l.size() - std::string(c.tail).size()), c.tail) << c.phase;
    }
    EXPECT_NE(
        format_log_line(Record{{"episode_id", 7}}, "", "claim", "", std::nullopt, at).find("] - S00E00 - 7:"),
        std::string::npos);
}

} // namespace
} // namespace qv::media::radar::test
