#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "media/radar/intro_detector.h"
#include "storage/media/media_db.h"
#include "storage/media/skip_intro_store.h"

namespace qv {
class Clock;
}

// One skip-intro radar run over a series library, in standard C++: the persistent queue prepared, the
// pending episodes processed on a pool of at most four threads whose parallelism follows the machine's
// load, job failures and flood waits, each booked in the bot scheduler, and every step written to the
// event table and reported through an event sink. The Qt face is SkipIntroRadarWorker (pages/skip_intro).
namespace qv::media::radar {

/// Who a job is booked to in the bot scheduler: a library bot, the user's account (`main-user`) or the
/// local placeholder (`local-radar`).
struct WorkerAccount
{
    std::string account_id;
    std::string label;
    std::string kind;                  // library_bot, account, local
    std::vector<std::string> channels; // empty: any
    int capacity = 1;

    [[nodiscard]] bool can_handle(std::string_view channel_id) const;
};

[[nodiscard]] WorkerAccount local_radar_account();

/// The upper limit of parallel jobs: the accounts with an id, held between 1 and 4; 0 without any.
[[nodiscard]] int adaptive_worker_limit(const std::vector<WorkerAccount>& accounts);

struct SkipIntroSystemHealth
{
    double cpu_percent = 0.0;
    double memory_available_ratio = 1.0;
    bool healthy = true;
    bool constrained = false;
    std::string reason = "ok";
};

/// The health record of a CPU use and a free-memory ratio (the thresholds and the reason text).
[[nodiscard]] SkipIntroSystemHealth system_health_of(double cpu_percent, double memory_available_ratio);
/// The machine now: system-wide CPU use since the previous call (from /proc/stat; the first call of the
/// process counts 0 %) and MemAvailable (else MemFree) / MemTotal of /proc/meminfo.
[[nodiscard]] SkipIntroSystemHealth system_health_snapshot();

/// The adaptive parallelism of one run. Thread: the run's loop only.
class SkipIntroAutoScaler
{
public:
    explicit SkipIntroAutoScaler(int hard_limit);

    [[nodiscard]] int hard_limit() const { return m_hard_limit; }

    [[nodiscard]] int current_limit() const { return m_current_limit; }

    /// Lowers by one under pressure; the change's message.
    std::optional<std::string> evaluate_before_claim(const SkipIntroSystemHealth& health);
    /// After a finished job; the change's message.
    std::optional<std::string> record_result(std::string_view status,
                                             double runtime_seconds,
                                             std::string_view last_error,
                                             const std::optional<SkipIntroSystemHealth>& health);

private:
    std::optional<std::string> scale_to(int limit, const std::string& reason);

    int m_hard_limit;
    int m_current_limit;
    std::deque<double> m_recent_durations; // last 14
    std::deque<bool> m_recent_bad;         // last 12
    int m_completed_since_change = 0;
    std::optional<double> m_best_avg_seconds;
};

/// A Telegram flood wait met while analysing; the job waits and every claim pauses.
class FloodWaitError : public std::runtime_error
{
public:
    explicit FloodWaitError(std::int64_t seconds);

    [[nodiscard]] std::int64_t seconds() const { return m_seconds; }

private:
    std::int64_t m_seconds;
};

/// The seconds a flood wait asks for (its own, else 60), 0 when the error is none.
[[nodiscard]] std::int64_t flood_wait_seconds(const std::exception& error);

/// A job event's line: "[HH:MM:SS] {series} S01E02 - {title}" and the phase's text.
[[nodiscard]] std::string
format_log_line(const Record& job,
                std::string_view account_label,
                std::string_view phase,
                std::string_view message,
                std::optional<double> confidence = {},
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// The bot scheduler as the radar books its work (plugin `skip_intro`, operation `analyze_stream`,
/// permission `read`). An actor is the scheduler record of an account. Failures are the implementation's
/// to log and swallow: the analysis never depends on them.
class RadarBooking
{
public:
    virtual ~RadarBooking() = default;
    /// The identity keys of the actors that may run a job on the channel now; none on failure.
    [[nodiscard]] virtual std::optional<std::vector<std::string>> filter(const std::vector<Record>& actors,
                                                                         const std::string& channel_id) = 0;
    /// A lease id, or none when refused or failed.
    [[nodiscard]] virtual std::optional<std::string>
    acquire(const Record& actor, const std::string& channel_id, const Record& metadata) = 0;
    virtual void
    release(const std::string& lease_id, const std::string& status, const std::string& error) = 0;
    virtual void success(const Record& actor, const std::string& channel_id, const Record& metadata) = 0;
    virtual void failure(const Record& actor,
                         const std::string& channel_id,
                         const std::string& error_type,
                         const std::string& error,
                         std::int64_t flood_seconds,
                         const Record& metadata) = 0;
};

/// The scheduler record of an account: keys for a library bot, label, `can_read`.
[[nodiscard]] Record scheduler_actor(const WorkerAccount& account);
/// The booking over the bot scheduler of the data root's bot_access database.
[[nodiscard]] std::shared_ptr<RadarBooking> scheduler_booking();

struct RadarEvents
{
    std::function<void(const Record&)> snapshot_ready;
    std::function<void(const Record&)> progress_changed;
    std::function<void(const std::string&)> log_line;
    std::function<void(const Record&)> completed_seasons_changed; // an array
    std::function<void(bool, const std::string&)> finished_result;
};

struct RadarSetup
{
    storage::media::MediaDb media;
    std::int64_t library_id = 0;
    /// The user's account is logged in (a client and its loop): it becomes the `main-user` account.
    bool main_user = false;
    /// None: a HybridSkipIntroDetector over the media database and the configured stream prefix.
    std::shared_ptr<IntroDetector> detector;
    /// None: the jobs are booked nowhere.
    std::shared_ptr<RadarBooking> booking;
    /// Mirrors the configured library bots before the accounts are read.
    storage::media::LibraryBotSync sync;
    /// Time of waits, run times and cooldowns; none: the system clock.
    Clock* clock = nullptr;
    /// One step of a wait; none: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
    /// None: system_health_snapshot.
    std::function<SkipIntroSystemHealth()> health;
    /// The flood cooldown's extra seconds (0.5 to 2.0); none: random.
    std::function<double()> jitter;
};

struct RadarResult
{
    bool ok = false;
    std::string message;
};

inline constexpr std::string_view kRadarCompleted = "Skip Intro Radar completato per i job disponibili.";
inline constexpr std::string_view kRadarStopped =
    "Stop sicuro richiesto: il job corrente e' stato chiuso prima di uscire.";

/// One radar run. Thread: run() on a thread of its own; pause, resume and stop from any thread. Used once.
class SkipIntroRadarRun final
{
public:
    SkipIntroRadarRun(RadarSetup setup, RadarEvents events);
    ~SkipIntroRadarRun();
    SkipIntroRadarRun(const SkipIntroRadarRun&) = delete;
    SkipIntroRadarRun& operator=(const SkipIntroRadarRun&) = delete;

    void request_pause() { m_paused.store(true); }

    void request_resume() { m_paused.store(false); }

    void request_stop()
    {
        m_stop.request_stop();
        m_paused.store(false);
    }

    [[nodiscard]] bool stop_requested() const { return m_stop.stop_requested(); }

    /// The run to its end; finished_result is emitted with the same outcome.
    RadarResult run();

private:
    struct Active;
    class Pool;

    void prepare(std::vector<WorkerAccount>& accounts, int& worker_limit, std::int64_t& enqueued);
    void job_loop(const std::vector<WorkerAccount>& accounts, int worker_limit);
    Record process_job(Record job, const WorkerAccount& account);
    WorkerAccount choose_account(const std::vector<WorkerAccount>& accounts, const std::string& channel_id);
    void library_event(std::string_view level, const std::string& message);
    void job_event(const Record& job,
                   const WorkerAccount& account,
                   std::string_view phase,
                   const std::string& message,
                   std::int64_t request_count = 0,
                   std::int64_t bytes = 0,
                   std::optional<double> confidence = {});
    void emit_progress(const std::optional<Record>& job);
    void template_batch_after(const Record& job);
    void wait_while_paused();
    void wait_for_cooldown();
    void start_cooldown(std::int64_t seconds);
    void step_sleep(std::chrono::milliseconds step);
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;
    [[nodiscard]] std::chrono::system_clock::time_point wall_now() const;
    [[nodiscard]] SkipIntroSystemHealth health() const;

    RadarSetup m_setup;
    RadarEvents m_events;
    std::stop_source m_stop;
    std::atomic<bool> m_paused{false};
    std::mutex m_account_mutex;
    std::size_t m_rotation = 0;
    std::mutex m_cooldown_mutex;
    std::chrono::steady_clock::time_point m_cooldown_until{};
    std::unique_ptr<class RadarTempDir> m_temp;
};

} // namespace qv::media::radar
