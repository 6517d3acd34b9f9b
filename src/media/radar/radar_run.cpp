/*
 * Runs one radar pass over a library. The run thread fills the job queue, claims jobs from the
 * database one by one, picks an account for each and hands them to a small thread pool. There
 * process_job turns a season template or the detector's answer into a stored result and a closed
 * run. The run thread collects the futures and feeds status and runtime to the auto scaler, which
 * moves the number of parallel jobs between 1 and 4. Pause, stop and the shared flood cooldown are
 * checked between claims, so they hold back new jobs and do not interrupt running ones.
 */
#include "media/radar/radar_run.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <future>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>
#include <typeinfo>

#include <cxxabi.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "identities/scheduler/candidate.h"
#include "identities/scheduler/lease_handle.h"
#include "media/radar/energy_probe.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/media/skip_intro_review.h"
#include "streaming/http/server_config.h"

namespace qv::media::radar {

namespace sm = storage::media;
using sm::skip_intro_int;
using sm::skip_intro_real;
using sm::skip_intro_text;
using Steady = std::chrono::steady_clock;

namespace {

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

constexpr std::string_view kPlugin = "skip_intro";
constexpr std::string_view kOperation = "analyze_stream";
constexpr std::string_view kPermission = "read";
constexpr std::chrono::milliseconds kCollectWait{250};
constexpr std::chrono::milliseconds kPauseStep{250};

// Turns a failed Result into an exception, so a chain of database steps can be written straight
// down and end in one catch block: the one in process_job, in job_loop or in run. The value is
// moved out, which also serves move-only types.
template <class T> T must(Result<T> r)
{
    if (!r)
        throw std::runtime_error(r.error().message);
    return std::move(r).value();
}

void must(Result<void> r)
{
    if (!r)
        throw std::runtime_error(r.error().message);
}

// A job status update that carries just an error text; the other fields keep their defaults.
sm::SkipIntroJobUpdate with_error(const std::string& text)
{
    sm::SkipIntroJobUpdate update;
    update.error = text;
    return update;
}

std::string lower(std::string_view text)
{
    return text::to_lower_ascii(text);
}

// Local time as HH:MM:SS. localtime_r fills a caller-owned struct; this runs on pool threads too,
// and plain localtime would share one static buffer between them.
std::string clock_text(std::chrono::system_clock::time_point now)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    return fmt::format("{:02d}:{:02d}:{:02d}", local.tm_hour, local.tm_min, local.tm_sec);
}

// The dynamic type of the exception without its namespaces: qv::media::radar::FloodWaitError gives
// "FloodWaitError". The text feeds flood_wait_seconds and the booking's failure report.
std::string type_name_of(const std::exception& error)
{
    const char* raw = typeid(error).name();
    int status = 0;
    // The demangler returns a malloc'ed buffer, or null on failure, in which case the raw name is
    // used. The text is copied into out before the buffer is freed, and freeing null does nothing.
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string out = status == 0 && demangled != nullptr ? demangled : raw;
    std::free(demangled);
    if (const auto colon = out.rfind("::"); colon != std::string::npos)
        out = out.substr(colon + 2);
    return out;
}

/// Reads the aggregate "cpu" line of /proc/stat: (busy, total) jiffies.
std::optional<std::pair<unsigned long long, unsigned long long>> cpu_times()
{
    // The counters run since boot, so one reading says nothing about the present load;
    // cpu_percent_since_last takes the difference of two. No value is returned when the file is
    // absent or does not start with "cpu".
    std::ifstream in("/proc/stat");
    std::string label;
    if (!(in >> label) || label != "cpu")
        return std::nullopt;
    unsigned long long v[10] = {};
    unsigned long long total = 0;
    int read = 0;
    for (; read < 10 && (in >> v[read]); ++read)
        total += v[read];
    // Idle is the fourth column, so a shorter line cannot give a busy share. A missing fifth
    // column counts as no iowait.
    if (read < 4)
        return std::nullopt;
    const unsigned long long idle = v[3] + (read > 4 ? v[4] : 0); // idle + iowait
    return std::pair{total - idle, total};
}

// Busy share of the time between two calls, in percent. From (100 busy, 1000 total) to (190, 1100)
// the differences are 90 and 100, so 90.0. The previous sample is shared by the whole process, so
// every caller shortens the interval that the next one measures.
double cpu_percent_since_last()
{
    static std::mutex mutex;
    static std::optional<std::pair<unsigned long long, unsigned long long>> previous;
    const auto now = cpu_times();
    const std::lock_guard lock(mutex);
    // A failed reading counts as no load and leaves the previous sample in place, so the next good
    // reading spans the gap.
    if (!now)
        return 0.0;
    // It also stays 0 when the total has not grown since the last sample, which avoids a division
    // by zero for two calls in quick succession.
    double percent = 0.0;
    // The first reading of the process has nothing to compare with: it counts as idle.
    if (previous && now->second > previous->second) {
        // The min keeps the unsigned subtraction from wrapping round to a huge number if the busy
        // counter went down, which iowait adjustments can cause.
        const double busy = double(now->first - std::min(now->first, previous->first));
        percent = std::clamp(100.0 * busy / double(now->second - previous->second), 0.0, 100.0);
    }
    previous = now;
    return percent;
}

// Share of memory still available, 0 to 1. With MemTotal 16000000 and MemAvailable 1200000 the
// result is 0.075, which system_health_of treats as constrained.
double memory_ratio()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    double total = 0;
    std::optional<double> available;
    std::optional<double> free;
    double value = 0;
    std::string unit;
    while (in >> key >> value) {
        // Swallows the rest of the line, usually " kB", so that the next read starts at a key.
        // Without it the unit would be taken for the key and the loop would stop after one line.
        std::getline(in, unit);
        if (key == "MemTotal:")
            total = value;
        else if (key == "MemAvailable:")
            available = value;
        else if (key == "MemFree:")
            free = value;
    }
    // An unreadable total reports all memory as available, so a missing /proc/meminfo does not
    // throttle the run.
    if (total <= 0)
        return 1.0;
    // MemAvailable is preferred because it counts cache the kernel can reclaim; MemFree stands in
    // when it is absent. With neither, the ratio is 1.0.
    return std::clamp(available.value_or(free.value_or(total)) / total, 0.0, 1.0);
}

// Plain average; an empty list gives 0 instead of dividing by zero.
double mean_of(const std::deque<double>& values)
{
    return values.empty() ? 0.0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

// An absent confidence becomes JSON null, so a reader of the event can tell it from a measured
// 0.0.
Record confidence_value(std::optional<double> confidence)
{
    return confidence ? Record(*confidence) : Record(nullptr);
}

} // namespace

// ---- accounts ----

bool WorkerAccount::can_handle(std::string_view channel_id) const
{
    // An account without a channel list takes every channel, and a job without a channel suits
    // every account. Otherwise the id must match exactly, as text.
    if (channel_id.empty() || channels.empty())
        return true;
    return std::find(channels.begin(), channels.end(), channel_id) != channels.end();
}

// The stand-by worker that choose_account uses when no account can take the channel. Its empty
// channel list makes can_handle accept anything, and its kind is not "library_bot", so
// scheduler_actor gives it no bot key.
WorkerAccount local_radar_account()
{
    return {"local-radar", "local-radar", "local", {}, 1};
}

// One parallel job for each account that has an id, capped at 4: three accounts give 3, seven give
// 4. None gives 0, which job_loop and run raise to 1, so the radar still works through the local
// account.
int adaptive_worker_limit(const std::vector<WorkerAccount>& accounts)
{
    const auto n = std::count_if(
        accounts.begin(), accounts.end(), [](const WorkerAccount& a) { return !a.account_id.empty(); });
    return n == 0 ? 0 : int(std::clamp<std::ptrdiff_t>(n, 1, 4));
}

// The account in the form the scheduler reads. Only a "library_bot" gets its id as bot_key and
// bot_sig; for other kinds both are empty and the label tells them apart. The label falls back to
// the account id, then to "skip_intro".
Record scheduler_actor(const WorkerAccount& account)
{
    const bool bot = account.kind == "library_bot";
    std::string label = !account.label.empty()        ? account.label
                        : !account.account_id.empty() ? account.account_id
                                                      : std::string("skip_intro");
    return Record{{"bot_key", bot ? account.account_id : std::string()},
                  {"bot_sig", bot ? account.account_id : std::string()},
                  {"bot_label", label},
                  {"label", label},
                  {"can_read", true}};
}

// ---- health and scaler ----

SkipIntroSystemHealth system_health_of(double cpu, double ratio)
{
    // Two pairs of thresholds leave a middle band in which the scaler neither shrinks nor grows. A
    // load of 85% with half the memory free is not constrained (92%) and not healthy (78%), so the
    // reason reads "risorse medie: cpu 85%, ram libera 50%". One bad value is enough to be
    // constrained; healthy needs both good.
    SkipIntroSystemHealth h;
    h.cpu_percent = std::round(cpu * 100.0) / 100.0;
    h.memory_available_ratio = std::round(ratio * 10000.0) / 10000.0;
    // The thresholds test the raw values; the rounded ones above are for display and storage.
    h.constrained = cpu >= 92.0 || ratio <= 0.08;
    h.healthy = cpu <= 78.0 && ratio >= 0.16;
    const auto text = fmt::format("cpu {:.0f}%, ram libera {:.0f}%", cpu, ratio * 100.0);
    h.reason = h.constrained ? text : !h.healthy ? "risorse medie: " + text : "ok: " + text;
    return h;
}

SkipIntroSystemHealth system_health_snapshot()
{
    return system_health_of(cpu_percent_since_last(), memory_ratio());
}

// The current limit is derived from m_hard_limit, so that member must be declared first in the
// class, since members are initialised in declaration order. A run starts at 2 at most: a hard
// limit of 4 starts at 2, one of 1 stays at 1.
SkipIntroAutoScaler::SkipIntroAutoScaler(int hard_limit)
    : m_hard_limit(std::clamp(hard_limit, 1, 4))
    , m_current_limit(std::min(2, m_hard_limit))
{}

// The single place where the limit moves. It stays within 1 and the hard limit, and a change
// restarts the count of completed jobs, so another rise has to be earned again. No text comes back
// when nothing changed, and the caller then logs nothing.
std::optional<std::string> SkipIntroAutoScaler::scale_to(int limit, const std::string& reason)
{
    limit = std::clamp(limit, 1, m_hard_limit);
    if (limit == m_current_limit)
        return std::nullopt;
    const int old = m_current_limit;
    m_current_limit = limit;
    m_completed_since_change = 0;
    return fmt::format("Parallelismo adattivo: {}->{} ({}).", old, limit, reason);
}

// Gives up one step per call while the system is constrained. job_loop calls it on each pass that
// may still claim, so lasting pressure walks the limit down to 1. Running jobs are not cancelled;
// new claims wait until fewer are active.
std::optional<std::string> SkipIntroAutoScaler::evaluate_before_claim(const SkipIntroSystemHealth& health)
{
    if (health.constrained && m_current_limit > 1)
        return scale_to(m_current_limit - 1, "risorse sotto pressione (" + health.reason + ")");
    return std::nullopt;
}

std::optional<std::string>
SkipIntroAutoScaler::record_result(std::string_view status,
                                   double runtime_seconds,
                                   std::string_view last_error,
                                   const std::optional<SkipIntroSystemHealth>& health)
{
    // process_job stores a flood wait as status "pending" with the error "FloodWait 30s", and this
    // test depends on that wording. A pending job without it is not counted as bad.
    const bool flood = status == "pending" && lower(last_error).find("flood") != std::string::npos;
    const bool bad = flood || status == "failed" || status == "fallback_required";
    m_recent_bad.push_back(bad);
    // The last 12 outcomes are remembered. One bad job among them blocks growth until 12 newer
    // results have pushed it out.
    while (m_recent_bad.size() > 12)
        m_recent_bad.pop_front();
    // Near-instant jobs, such as a season template being applied, are left out; they would pull
    // the average down and make real audio analysis look slow.
    if (runtime_seconds > 0.1) {
        m_recent_durations.push_back(runtime_seconds);
        while (m_recent_durations.size() > 14)
            m_recent_durations.pop_front();
    }
    // A flood wait drops straight to one job, because the limit comes from Telegram and a
    // step-by-step retreat would keep several requests going.
    if (flood)
        return scale_to(1, "FloodWait rilevato");
    // At limit 1 there is nothing to give up, so a bad result goes on to the counting below; its
    // entry in the recent list still prevents a rise.
    if (bad && m_current_limit > 1)
        return scale_to(m_current_limit - 1, fmt::format("job {}", status));
    ++m_completed_since_change;
    std::optional<double> average;
    if (!m_recent_durations.empty()) {
        average = mean_of(m_recent_durations);
        // The best average seen so far serves as the yardstick for slowness. It can only fall, so
        // a lucky fast stretch makes the later tests stricter, down to the fixed floors of 110 and
        // 105 seconds.
        m_best_avg_seconds = m_best_avg_seconds ? std::min(*m_best_avg_seconds, *average) : *average;
        // With a best average of 80 s the slow mark is 140 s; with 40 s the product is 70 and the
        // floor of 110 s applies. At least five durations are needed, so one long episode cannot
        // shrink the pool by itself.
        const double slow = std::max(110.0, *m_best_avg_seconds * 1.75);
        if (m_recent_durations.size() >= 5 && *average >= slow && m_current_limit > 1)
            return scale_to(m_current_limit - 1, fmt::format("pipeline lenta: media {:.0f}s", *average));
    }
    // From here on the question is whether to grow, and that needs a healthy reading. No health
    // information counts as a reason to stay.
    if (m_current_limit >= m_hard_limit || !health || !health->healthy)
        return std::nullopt;
    if (std::any_of(m_recent_bad.begin(), m_recent_bad.end(), [](bool b) { return b; }))
        return std::nullopt;
    // Growth costs more the higher the limit: six completed jobs to leave 1 or 2, ten to go from 3
    // to 4.
    if (m_completed_since_change < (m_current_limit < 3 ? 6 : 10))
        return std::nullopt;
    // A milder slowness mark than the one above: with a best average of 80 s, anything over 108 s
    // holds the limit where it is, while shrinking starts at 140 s.
    if (average && m_best_avg_seconds && *average > std::max(105.0, *m_best_avg_seconds * 1.35))
        return std::nullopt;
    return scale_to(m_current_limit + 1, "stabile (" + health->reason + ")");
}

// ---- errors and lines ----

FloodWaitError::FloodWaitError(std::int64_t seconds)
    : std::runtime_error(fmt::format("FloodWait: attendere {}s", seconds))
    , m_seconds(seconds)
{}

// How long to wait if the error is a flood wait, else 0. FloodWaitError is recognised by its type
// name, since its own text has neither of the two spellings searched for. Other exceptions match
// by text, for example a runtime_error thrown by must that mentions "flood_wait".
std::int64_t flood_wait_seconds(const std::exception& error)
{
    const auto type = lower(type_name_of(error));
    const auto text = lower(error.what());
    if (type.find("floodwait") == std::string::npos && text.find("flood wait") == std::string::npos &&
        text.find("flood_wait") == std::string::npos)
        return 0;
    if (const auto* flood = dynamic_cast<const FloodWaitError*>(&error);
        flood != nullptr && flood->seconds() > 0)
        return flood->seconds();
    // Recognised as a flood wait but without a usable number of seconds: one minute is assumed. A
    // positive result is what makes process_job requeue the job.
    return 60;
}

std::string format_log_line(const Record& job,
                            std::string_view account_label,
                            std::string_view phase,
                            std::string_view message,
                            std::optional<double> confidence,
                            std::chrono::system_clock::time_point now)
{
    (void)account_label; // kept in the event, not shown
    // The series name falls back from title to key to "-", and the episode name from episode_title
    // to title to episode_id to "-", so the line keeps its shape for incomplete jobs. A typical
    // prefix is "[14:03:09] Serie S01E05 - Titolo".
    std::string series = skip_intro_text(job, "series_title");
    if (series.empty())
        series = skip_intro_text(job, "series_key");
    if (series.empty())
        series = "-";
    std::string title = skip_intro_text(job, "episode_title");
    for (const char* key : {"title", "episode_id"})
        if (title.empty())
            title = skip_intro_text(job, key);
    if (title.empty())
        title = "-";
    const auto prefix = fmt::format("[{}] {} S{:02d}E{:02d} - {}",
                                    clock_text(now),
                                    series,
                                    skip_intro_int(job, "season_number"),
                                    skip_intro_int(job, "episode_number"),
                                    title);
    const std::string conf = confidence ? fmt::format(" Confidenza {:.2f}.", *confidence) : std::string();
    // Known phases get a fixed sentence and the caller's message is dropped; "failed" appends it.
    // Any other phase, such as "dubbio", falls through to the last line and shows the message
    // itself without the confidence.
    if (phase == "claim" || phase == "analyzing")
        return prefix + ": analisi avviata.";
    if (phase == "detected")
        return prefix + ": skip trovato e salvato." + conf;
    if (phase == "template")
        return prefix + ": skip applicato da template stagione." + conf;
    if (phase == "fallback")
        return prefix + ": non analizzabile via stream, serve controllo manuale.";
    if (phase == "flood_wait")
        return prefix + ": Telegram chiede attesa, riprovo piu tardi.";
    if (phase == "failed")
        return prefix + ": errore durante l'analisi. " + std::string(message);
    return prefix + ": " + std::string(message);
}

// ---- the scheduler booking ----

namespace {

namespace sched = identities::scheduler;

// Adapts the bot scheduler to the RadarBooking interface. Errors returned by the scheduler are
// logged at debug level and become an empty answer, so booking trouble does not stop an analysis.
// Pool threads share one instance.
class SchedulerBooking final : public RadarBooking
{
public:
    SchedulerBooking()
        : m_manager(storage::bot_access::BotAccessDb())
    {}

    // Returns the identity keys of the accepted actors. No value means the scheduler could not
    // answer, which differs from an empty list; choose_account keeps its full choice in both
    // cases.
    std::optional<std::vector<std::string>> filter(const std::vector<Record>& actors,
                                                   const std::string& channel_id) override
    {
        sched::CandidateQuery query;
        for (const auto& a : actors)
            query.candidates.emplace_back(nlohmann::json(a));
        query.channel_id = channel_id;
        query.plugin = kPlugin;
        query.operation = kOperation;
        query.permission = kPermission;
        // As many as were offered, so the request itself does not cut the list short and the
        // rotation in choose_account has the full choice.
        query.max_bots = std::int64_t(actors.size());
        query.require_permission = false;
        auto found = m_manager.filter_candidates(query);
        if (!found) {
            logger()->debug("Scheduler skip_intro non disponibile: {}", found.error().message);
            return std::nullopt;
        }
        std::vector<std::string> keys;
        for (const auto& c : found.value())
            keys.push_back(sched::candidate_identity(c).identity_key);
        return keys;
    }

    // Books the actor for one job and returns the lease id. The handle stays in m_leases because
    // the interface passes plain strings; whoever gets an id must hand it to release, or the
    // handle stays here as long as the booking lives.
    std::optional<std::string>
    acquire(const Record& actor, const std::string& channel_id, const Record& metadata) override
    {
        sched::LeaseRequest request;
        request.candidate = sched::Candidate(nlohmann::json(actor));
        request.channel_id = channel_id;
        request.plugin = kPlugin;
        request.operation = kOperation;
        request.permission = kPermission;
        request.attempts = 1;
        request.ttl_seconds = 900;
        request.metadata = nlohmann::json(metadata);
        request.require_permission = false;
        auto lease = m_manager.acquire_operation(request);
        if (!lease) {
            logger()->debug("Lease skip_intro non ottenuto: {}", lease.error().message);
            return std::nullopt;
        }
        // The id is read before the lease is moved into the map.
        const auto id = lease.value().lease_id();
        const std::lock_guard lock(m_mutex);
        m_leases.emplace(id, std::move(lease).value());
        return id;
    }

    // Takes the handle out under the lock and releases it outside, so a slow scheduler call does
    // not block other threads. An unknown or already released id is ignored.
    void release(const std::string& lease_id, const std::string& status, const std::string& error) override
    {
        sched::LeaseHandle handle;
        {
            const std::lock_guard lock(m_mutex);
            const auto it = m_leases.find(lease_id);
            if (it == m_leases.end())
                return;
            handle = std::move(it->second);
            m_leases.erase(it);
        }
        if (auto done = handle.release(status, error); !done)
            logger()->debug("Rilascio lease skip_intro fallito: {}", done.error().message);
    }

    void success(const Record& actor, const std::string& channel_id, const Record& metadata) override
    {
        sched::SuccessReport report;
        report.candidate = sched::Candidate(nlohmann::json(actor));
        report.channel_id = channel_id;
        report.plugin = kPlugin;
        report.operation = kOperation;
        report.permission = kPermission;
        report.metadata = nlohmann::json(metadata);
        if (auto done = m_manager.record_success(report); !done)
            logger()->debug("Successo skip_intro non registrato: {}", done.error().message);
    }

    // Reports a failed job. A positive flood_seconds marks it as requeued with rotation
    // "queue_wait", in step with process_job, which puts such a job back to "pending"; otherwise
    // the rotation is "failed".
    void failure(const Record& actor,
                 const std::string& channel_id,
                 const std::string& error_type,
                 const std::string& error,
                 std::int64_t flood_seconds,
                 const Record& metadata) override
    {
        sched::ExceptionReport report;
        report.candidate = sched::Candidate(nlohmann::json(actor));
        sched::BotError bot_error = sched::BotError::text(error);
        // The error is built from its text and then given the type name found by type_name_of, so
        // the report carries both and is no longer marked as text only.
        bot_error.type_name = error_type;
        bot_error.is_text = false;
        if (flood_seconds > 0)
            bot_error.seconds = flood_seconds;
        report.error = bot_error;
        report.channel_id = channel_id;
        report.plugin = kPlugin;
        report.operation = kOperation;
        report.permission = kPermission;
        report.attempts = 1;
        report.rotation = flood_seconds > 0 ? "queue_wait" : "failed";
        report.requeued = flood_seconds > 0;
        report.metadata = nlohmann::json(metadata);
        if (auto done = m_manager.record_exception(report); !done)
            logger()->debug("Errore skip_intro non registrato: {}", done.error().message);
    }

private:
    // Declared before m_leases, so on destruction the remaining handles go first and the manager
    // after them.
    sched::BotRuntimeManager m_manager;
    // Guards m_leases alone; calls to the manager are made without it.
    std::mutex m_mutex;
    std::map<std::string, sched::LeaseHandle> m_leases;
};

} // namespace

std::shared_ptr<RadarBooking> scheduler_booking()
{
    return std::make_shared<SchedulerBooking>();
}

// ---- the run ----

/// A fixed set of threads taking the submitted jobs in order; destruction waits for every one.
class SkipIntroRadarRun::Pool
{
public:
    explicit Pool(int threads)
    {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { work(); });
    }

    ~Pool()
    {
        {
            // The flag is set under the mutex so that a worker which has just tested the condition
            // and is about to sleep cannot miss the wake-up.
            const std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_wake.notify_all();
        for (auto& t : m_threads)
            t.join();
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Queues a job and returns its future. The future is taken before the task is moved into the
    // queue, and an exception thrown by the job is stored in it and comes out at get().
    std::future<Record> submit(std::function<Record()> job)
    {
        std::packaged_task<Record()> task(std::move(job));
        auto result = task.get_future();
        {
            const std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_wake.notify_one();
        return result;
    }

private:
    void work()
    {
        for (;;) {
            std::packaged_task<Record()> task;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_closing || !m_tasks.empty(); });
                // Reached with an empty queue only when closing. Tasks still queued at that moment
                // are therefore run before the thread ends, and no future is left without a
                // result.
                if (m_tasks.empty())
                    return;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            // Run without the lock, so the other workers can take tasks and submit does not wait
            // for an analysis to end.
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::packaged_task<Record()>> m_tasks;
    bool m_closing = false;
    // Declared last: the constructor starts the threads at once, and they use the mutex, the queue
    // and the flag above, which must already exist.
    std::vector<std::thread> m_threads;
};

// A job in flight. The run thread keeps its own copy of job and account, because the pool works on
// copies and, if process_job throws, this one is what job_loop has left to mark as failed.
struct SkipIntroRadarRun::Active
{
    Record job;
    WorkerAccount account;
    Steady::time_point started;
    std::future<Record> result;
};

SkipIntroRadarRun::SkipIntroRadarRun(RadarSetup setup, RadarEvents events)
    : m_setup(std::move(setup))
    , m_events(std::move(events))
{}

SkipIntroRadarRun::~SkipIntroRadarRun() = default;

// Steady time, used for runtimes and the cooldown deadline, so a change of the system clock does
// not affect them. The injected clock lets both be driven without waiting.
Steady::time_point SkipIntroRadarRun::now() const
{
    return m_setup.clock != nullptr ? m_setup.clock->steady_now() : Steady::now();
}

std::chrono::system_clock::time_point SkipIntroRadarRun::wall_now() const
{
    return m_setup.clock != nullptr ? m_setup.clock->system_now() : std::chrono::system_clock::now();
}

SkipIntroSystemHealth SkipIntroRadarRun::health() const
{
    return m_setup.health ? m_setup.health() : system_health_snapshot();
}

// One short wait, replaceable by the setup. The waiting loops sleep in small steps through it, so
// that stop is noticed soon.
void SkipIntroRadarRun::step_sleep(std::chrono::milliseconds step)
{
    if (m_setup.sleep)
        m_setup.sleep(step);
    else
        std::this_thread::sleep_for(step);
}

// Stores an event that belongs to the library and to no single job, then shows it. A failed write
// is just logged, since losing an event must not end the run. template_batch_after calls this on
// pool threads, so log_line can be entered from several threads at once.
void SkipIntroRadarRun::library_event(std::string_view level, const std::string& message)
{
    if (auto stored = sm::append_skip_intro_event(
            m_setup.media, std::nullopt, level, message, Record{{"library_id", m_setup.library_id}});
        !stored)
        logger()->debug("Evento radar non salvato: {}", stored.error().message);
    if (m_events.log_line)
        m_events.log_line(fmt::format("[{}] Radar: {}", clock_text(wall_now()), message));
}

// Stores a job's event with its context and shows the matching log line. The stored text is the
// message as given, while the shown one depends on the phase, see format_log_line. It runs on pool
// threads, and on the run thread for jobs that ended with an exception.
void SkipIntroRadarRun::job_event(const Record& job,
                                  const WorkerAccount& account,
                                  std::string_view phase,
                                  const std::string& message,
                                  std::int64_t request_count,
                                  std::int64_t bytes,
                                  std::optional<double> confidence)
{
    Record context = {{"library_id", m_setup.library_id},
                      {"series_id", job.contains("series_id") ? job["series_id"] : Record(nullptr)},
                      {"series_key", skip_intro_text(job, "series_key")},
                      {"season_number", skip_intro_int(job, "season_number")},
                      {"episode_id", job.contains("episode_id") ? job["episode_id"] : Record(nullptr)},
                      {"account", account.label},
                      {"phase", std::string(phase)},
                      {"request_count", request_count},
                      {"bytes_downloaded", bytes},
                      {"confidence", confidence_value(confidence)}};
    if (auto stored =
            sm::append_skip_intro_event(m_setup.media, skip_intro_int(job, "id"), "info", message, context);
        !stored)
        logger()->debug("Evento job radar non salvato: {}", stored.error().message);
    if (m_events.log_line)
        m_events.log_line(format_log_line(job, account.label, phase, message, confidence, wall_now()));
}

// Sends the counters to the listener. With a job, the series and season figures are those of that
// job and the episode counts as 1 of 1 once its status is terminal; without one they cover the
// whole library and the episode figures are 0.
void SkipIntroRadarRun::emit_progress(const std::optional<Record>& job)
{
    // The counters need two database reads, which are saved when nobody listens.
    if (!m_events.progress_changed)
        return;
    auto counts = sm::skip_intro_progress_counts(m_setup.media, m_setup.library_id, job);
    auto stats = sm::skip_intro_live_stats(m_setup.media, m_setup.library_id);
    // Both reads must succeed. A progress update made of half the figures is not sent; the next
    // one replaces it.
    if (!counts || !stats) {
        logger()->debug("Avanzamento radar non letto: {}",
                        (!counts ? counts.error() : stats.error()).message);
        return;
    }
    const auto& c = counts.value();
    const auto& s = stats.value();
    Record out = Record::object();
    out["library_total"] = c["library_total"];
    out["library_done"] = c["library_done"];
    if (job) {
        out["series_total"] = c["series_total"];
        out["series_done"] = c["series_done"];
        out["season_total"] = c["season_total"];
        out["season_done"] = c["season_done"];
        out["episode_total"] = 1;
        out["episode_done"] = sm::is_skip_intro_terminal(skip_intro_text(*job, "status")) ? 1 : 0;
    } else {
        out["series_total"] = skip_intro_int(s, "series_count");
        out["series_done"] = skip_intro_int(s, "completed_series_count");
        out["season_total"] = skip_intro_int(s, "season_count");
        out["season_done"] = skip_intro_int(s, "completed_season_count");
        out["episode_total"] = 0;
        out["episode_done"] = 0;
    }
    out["stats"] = s;
    out["current"] = job ? *job : Record::object();
    m_events.progress_changed(out);
}

// Applies the season's template to other episodes of the same season after a result or a template
// was saved. Failures are logged and not thrown, because the job that led here already has its
// result and must not be marked as failed for this.
void SkipIntroRadarRun::template_batch_after(const Record& job)
{
    auto batch = sm::apply_skip_intro_template_batch_for_season(m_setup.media, job, 48);
    if (!batch) {
        logger()->debug("Template stagione in batch non applicato: {}", batch.error().message);
        return;
    }
    const auto& b = batch.value();
    // Nothing applied is the normal case for a season without a usable template, so it leaves no
    // event.
    if (b.applied <= 0)
        return;
    std::string title = skip_intro_text(job, "series_title");
    if (title.empty())
        title = skip_intro_text(job, "series_key");
    if (title.empty())
        title = "stagione";
    // Skipped and failed episodes are named only when there are some: 5 applied, 3 skipped and 1
    // error end in "S02, 3 lasciati in coda, 1 retry."
    std::string suffix;
    if (b.skipped > 0)
        suffix += fmt::format(", {} lasciati in coda", b.skipped);
    if (b.errors > 0)
        suffix += fmt::format(", {} retry", b.errors);
    library_event("info",
                  fmt::format("Template stagione in batch: {} episodi applicati per {} S{:02d}{}.",
                              b.applied,
                              title,
                              skip_intro_int(job, "season_number"),
                              suffix));
}

// Holds the run thread while paused. Events are written on entering and on leaving, not on each
// 250 ms step, and a stop during the pause ends it without announcing a resume.
void SkipIntroRadarRun::wait_while_paused()
{
    if (!m_paused.load() || stop_requested())
        return;
    library_event("info", "Procedura in pausa.");
    while (m_paused.load() && !stop_requested())
        step_sleep(kPauseStep);
    if (!stop_requested())
        library_event("info", "Procedura ripresa.");
}

// Holds back new claims until the flood cooldown is over or a stop is requested.
void SkipIntroRadarRun::wait_for_cooldown()
{
    for (;;) {
        // Read afresh on every turn, since a job on a pool thread may extend the deadline
        // meanwhile. The lock covers the copy and not the sleep, so start_cooldown is not held up.
        Steady::time_point until;
        {
            const std::lock_guard lock(m_cooldown_mutex);
            until = m_cooldown_until;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now());
        if (left.count() <= 0 || stop_requested())
            return;
        // With 60 s left it sleeps 500 ms at a time so that a stop takes effect quickly; with 12
        // ms left it sleeps 50 ms instead of spinning.
        step_sleep(std::clamp(left, std::chrono::milliseconds(50), std::chrono::milliseconds(500)));
    }
}

// Sets the pause that follows a flood wait: the requested seconds plus a random 0.5 to 2 s, and at
// least 1 s in all. A wait of 30 s with 1.2 s extra ends after 31.2 s. It is called on pool
// threads.
void SkipIntroRadarRun::start_cooldown(std::int64_t seconds)
{
    double extra = 0;
    if (m_setup.jitter) {
        extra = m_setup.jitter();
    } else {
        // One generator per thread, as a shared one would need a lock.
        thread_local std::mt19937 random{std::random_device{}()};
        extra = std::uniform_real_distribution<double>(0.5, 2.0)(random);
    }
    const auto span = std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(std::max(1.0, double(seconds) + extra)));
    const auto until = now() + span;
    const std::lock_guard lock(m_cooldown_mutex);
    // The deadline only moves forward. If one job asks for 60 s and another then asks for 10 s,
    // the longer wait stands.
    if (until > m_cooldown_until)
        m_cooldown_until = until;
}

// Picks the account for a job in three steps: those that cover the channel, of these the ones the
// scheduler accepts, then the next in rotation. There is always a result, because an empty first
// step is filled with the local account and an empty second step is ignored.
WorkerAccount SkipIntroRadarRun::choose_account(const std::vector<WorkerAccount>& accounts,
                                                const std::string& channel_id)
{
    std::vector<WorkerAccount> usable;
    for (const auto& a : accounts)
        if (a.can_handle(channel_id))
            usable.push_back(a);
    if (usable.empty())
        usable.push_back(local_radar_account());
    if (m_setup.booking) {
        std::vector<Record> actors;
        for (const auto& a : usable)
            actors.push_back(scheduler_actor(a));
        try {
            if (const auto keys = m_setup.booking->filter(actors, channel_id)) {
                std::vector<WorkerAccount> kept;
                for (std::size_t i = 0; i < usable.size(); ++i) {
                    // The key is computed by the same function as in SchedulerBooking::filter,
                    // which is what makes the two comparable. actors[i] was built from usable[i],
                    // so the order of both lists must stay the same.
                    const auto key = identities::scheduler::candidate_identity(
                                         identities::scheduler::Candidate(nlohmann::json(actors[i])))
                                         .identity_key;
                    if (std::find(keys->begin(), keys->end(), key) != keys->end())
                        kept.push_back(usable[i]);
                }
                // If the scheduler accepts nobody, the unfiltered list is kept and the job goes
                // ahead; the booking is advice here and not a gate.
                if (!kept.empty())
                    usable = std::move(kept);
            }
        } catch (const std::exception& e) {
            logger()->debug("Filtro scheduler skip_intro fallito: {}", e.what());
        }
    }
    const std::lock_guard lock(m_account_mutex);
    // The counter runs on across jobs while the list may differ in length: a counter of 5 with
    // three usable accounts picks index 2. The list is not empty at this point, so the modulo is
    // defined.
    return usable[m_rotation++ % usable.size()];
}

// Handles one job on a pool thread and returns it with its final status and, on failure,
// last_error; job_loop reads both for the scaler. The paths are: a season template, an estimate
// without measurement, a required fallback, a saved result, a flood wait and any other error.
Record SkipIntroRadarRun::process_job(Record job, const WorkerAccount& account)
{
    const auto job_id = skip_intro_int(job, "id");
    const auto channel = skip_intro_text(job, "channel_id");
    const Record metadata = {{"job_id", job_id}, {"library_id", m_setup.library_id}};
    const Record actor = scheduler_actor(account);
    auto& detector = *m_setup.detector;

    // The steps up to the opened run lie outside the try block. If one throws, no lease is held
    // yet, and the exception travels through the future to job_loop, which marks the job as
    // failed.
    const auto tmpl = must(sm::skip_intro_template_candidate_for_job(m_setup.media, job));
    // The run is opened under the method that will give the answer: the template's if there is
    // one, else the detector's. Empty names are replaced, so a run record has both.
    std::string run_method = tmpl ? skip_intro_text(*tmpl, "method") : detector.method();
    std::string run_version = tmpl ? skip_intro_text(*tmpl, "version") : detector.version();
    if (run_method.empty())
        run_method = "mock";
    if (run_version.empty())
        run_version = std::string(DETECTOR_VERSION);
    const auto run_id = must(sm::start_skip_intro_run(
        m_setup.media, job_id, account.account_id, run_method, run_version, channel));
    // A missing lease is no obstacle: without a booking, or when it refuses, the analysis goes
    // ahead and release does nothing.
    std::optional<std::string> lease;
    if (m_setup.booking) {
        try {
            lease = m_setup.booking->acquire(actor, channel, metadata);
        } catch (const std::exception& e) {
            logger()->debug("Lease skip_intro non ottenuto: {}", e.what());
        }
    }
    // Gives the lease back. The reset at the end turns a second call into a no-op, so the catch
    // block below may call it whether or not the lease was already returned.
    const auto release = [&](const std::string& status, const std::string& error) {
        if (!lease || !m_setup.booking)
            return;
        try {
            m_setup.booking->release(*lease, status, error);
        } catch (const std::exception& e) {
            logger()->debug("Rilascio lease skip_intro fallito: {}", e.what());
        }
        lease.reset();
    };
    const auto success = [&] {
        if (!m_setup.booking)
            return;
        try {
            m_setup.booking->success(actor, channel, metadata);
        } catch (const std::exception& e) {
            logger()->debug("Successo skip_intro non registrato: {}", e.what());
        }
    };
    const auto booking_failure = [&](const std::exception& error, std::int64_t flood) {
        if (!m_setup.booking)
            return;
        try {
            m_setup.booking->failure(actor, channel, type_name_of(error), error.what(), flood, metadata);
        } catch (const std::exception& e) {
            logger()->debug("Errore skip_intro non registrato: {}", e.what());
        }
    };

    try {
        if (tmpl) {
            // A template makes decoding unnecessary: its values are saved as this episode's result
            // and the run is closed with no requests and no bytes. The result is saved first, so
            // that a failed save reaches the catch block and the run is not closed as a success.
            must(sm::save_skip_intro_result(m_setup.media, job, *tmpl));
            std::string status = skip_intro_text(*tmpl, "status");
            if (status.empty())
                status = "detected";
            sm::SkipIntroRunEnd end;
            end.outcome = status;
            end.method = skip_intro_text(*tmpl, "method").empty() ? "season-template"
                                                                  : skip_intro_text(*tmpl, "method");
            end.detector_version = skip_intro_text(*tmpl, "version").empty()
                                       ? "season-template-v1"
                                       : skip_intro_text(*tmpl, "version");
            must(sm::finish_skip_intro_run(m_setup.media, run_id, end));
            job["status"] = status;
            job_event(job,
                      account,
                      "template",
                      "Skip applicato da template stagione.",
                      0,
                      0,
                      skip_intro_real(*tmpl, "confidence"));
            template_batch_after(job);
            success();
            release("done", {});
            return job;
        }
        job_event(job, account, "analyzing", "Analisi avviata.");
        const auto profile = must(sm::skip_intro_season_analysis_for_job(m_setup.media, job));
        // A marker in the job's previous error text asks for the deep probe. It overrides the
        // season profile in both directions: with the marker and suppress_deep_probe set, force
        // becomes true and suppress false.
        const bool force_review =
            skip_intro_text(job, "last_error").find("force_deep_review") != std::string::npos;
        // The flags and the profile go into a copy, so they reach the detector but not the stored
        // results, the events or the returned job.
        Record detector_job = job;
        // A key that is missing or not a boolean counts as false.
        const bool seed = profile.contains("should_force_deep_seed") &&
                          profile["should_force_deep_seed"].is_boolean() &&
                          profile["should_force_deep_seed"].get<bool>();
        const bool suppress = profile.contains("suppress_deep_probe") &&
                              profile["suppress_deep_probe"].is_boolean() &&
                              profile["suppress_deep_probe"].get<bool>();
        detector_job["skip_intro_force_deep_probe"] = seed || force_review;
        detector_job["skip_intro_suppress_deep_probe"] = suppress && !force_review;
        detector_job["skip_intro_season_profile"] = profile;

        Record answer;
        try {
            answer = detector.detect(detector_job);
        } catch (const std::out_of_range& e) {
            answer = Record{{"status", "fallback_required"},
                            {"method", run_method},
                            {"version", run_version},
                            {"confidence", 0.0},
                            {"request_count", 0},
                            {"bytes_downloaded", 0},
                            {"analyzed_seconds", 0},
                            {"evidence",
                             {{"mode", "detector-exception"},
                              {"doubt_isolated", true},
                              {"exception", type_name_of(e)},
                              {"message", e.what()},
                              {"season_profile", profile}}}};
        }
        std::string status = skip_intro_text(answer, "status");
        if (status.empty())
            status = "detected";
        // Anything but an object is replaced by an empty one, so the mode test below needs no
        // further check.
        const Record evidence = answer.contains("evidence") && answer["evidence"].is_object()
                                    ? answer["evidence"]
                                    : Record::object();
        const auto method_of = [&](const char* key, const std::string& fallback) {
            const auto t = skip_intro_text(answer, key);
            return t.empty() ? fallback : t;
        };

        // An estimate measured nothing: it never becomes a result, and the next run measures again.
        if (skip_intro_text(evidence, "mode") == "mock") {
            std::string reason = skip_intro_text(evidence, "fallback_reason");
            if (reason.empty())
                reason = std::string(kReasonNoAudio);
            const std::string text = "Analisi audio non eseguita: " + reason;
            // The job is marked failed before the run is closed. The booking hears neither success
            // nor failure here, only the release of the lease: the account did not cause the lack
            // of audio.
            must(sm::set_skip_intro_job_status(m_setup.media, job_id, "failed", with_error(text)));
            sm::SkipIntroRunEnd end;
            end.outcome = "failed";
            end.error = text;
            end.method = method_of("method", run_method);
            end.detector_version = method_of("version", run_version);
            must(sm::finish_skip_intro_run(m_setup.media, run_id, end));
            job["status"] = "failed";
            job["last_error"] = text;
            job_event(job, account, "failed", text);
            release("error", text);
            return job;
        }
        // No result is saved on this path. The booking still gets a success, because the account
        // did its part and the trouble lies in the file; the scaler, on the other hand, counts the
        // status as bad.
        if (status == "fallback_required") {
            const std::string text = "File non streammabile: fallback locale richiesto.";
            must(sm::set_skip_intro_job_status(m_setup.media, job_id, "fallback_required", with_error(text)));
            sm::SkipIntroRunEnd end;
            end.outcome = "fallback_required";
            end.analyzed_seconds = skip_intro_real(answer, "analyzed_seconds");
            end.method = method_of("method", run_method);
            end.detector_version = method_of("version", run_version);
            must(sm::finish_skip_intro_run(m_setup.media, run_id, end));
            job["status"] = "fallback_required";
            job["last_error"] = text;
            job_event(job, account, "fallback", "File non analizzabile via stream.");
            success();
            release("done", {});
            return job;
        }
        // The result is saved before the run is closed, and both may throw. The catch block then
        // closes the run as "failed", so a run is not recorded as detected when its result could
        // not be stored.
        must(sm::save_skip_intro_result(m_setup.media, job, answer));
        sm::SkipIntroRunEnd end;
        end.outcome = status;
        end.request_count = skip_intro_int(answer, "request_count");
        end.bytes_downloaded = skip_intro_int(answer, "bytes_downloaded");
        end.analyzed_seconds = skip_intro_real(answer, "analyzed_seconds");
        end.method = method_of("method", run_method);
        end.detector_version = method_of("version", run_version);
        must(sm::finish_skip_intro_run(m_setup.media, run_id, end));
        // A fresh certain result may give the season a template, so its other episodes are tried
        // at once. A "low_confidence" answer is not spread to them.
        if (status == "detected")
            template_batch_after(job);
        success();
        release("done", {});
        const double confidence = skip_intro_real(answer, "confidence");
        // The doubtful result was saved like any other but is announced differently.
        // format_log_line has no sentence for "dubbio" and so prints this message as it is.
        if (status == "low_confidence")
            job_event(job,
                      account,
                      "dubbio",
                      "Risultato dubbio isolato: salvato per revisione, non promosso a certo.",
                      end.request_count,
                      end.bytes_downloaded,
                      confidence);
        else
            job_event(job,
                      account,
                      "detected",
                      "Skip trovato e salvato.",
                      end.request_count,
                      end.bytes_downloaded,
                      confidence);
        // The final status is what the scaler and the progress counters read from the returned
        // job.
        job["status"] = status;
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // The lease goes back before anything else, so that the account is free again even if a
        // later step here throws.
        release("error", text);
        const auto flood = flood_wait_seconds(e);
        booking_failure(e, flood);
        if (flood > 0) {
            const auto wait = fmt::format("FloodWait {}s", flood);
            // A flood wait is not a failure of the episode: it returns to "pending" and can be
            // claimed again. Database errors inside this handler are logged and not thrown, so the
            // job still returns with its status and the cooldown still starts.
            if (auto done = sm::set_skip_intro_job_status(m_setup.media, job_id, "pending", with_error(wait));
                !done)
                logger()->debug("Job in attesa non salvato: {}", done.error().message);
            sm::SkipIntroRunEnd end;
            end.outcome = "flood_wait";
            end.error = text;
            if (auto done = sm::finish_skip_intro_run(m_setup.media, run_id, end); !done)
                logger()->debug("Run non chiuso: {}", done.error().message);
            job["status"] = "pending";
            job["last_error"] = wait;
            // The cooldown is shared by the whole run: job_loop claims nothing before it is over,
            // whichever account ran into the limit.
            start_cooldown(flood);
            job_event(job, account, "flood_wait", fmt::format("Telegram richiede attesa di {}s.", flood));
            return job;
        }
        if (auto done = sm::set_skip_intro_job_status(m_setup.media, job_id, "failed", with_error(text));
            !done)
            logger()->debug("Job fallito non salvato: {}", done.error().message);
        sm::SkipIntroRunEnd end;
        end.outcome = "failed";
        end.error = text;
        if (auto done = sm::finish_skip_intro_run(m_setup.media, run_id, end); !done)
            logger()->debug("Run non chiuso: {}", done.error().message);
        job["status"] = "failed";
        job["last_error"] = text;
        job_event(job, account, "failed", text);
    }
    return job;
}

// Fills the queue and gathers the accounts. Order matters: jobs left over from an interrupted run
// are reset first, then missing ones are enqueued, and the snapshot is read last so that it shows
// the result of both. Any failure throws and ends the run.
void SkipIntroRadarRun::prepare(std::vector<WorkerAccount>& accounts,
                                int& worker_limit,
                                std::int64_t& enqueued)
{
    library_event("info", "Preparo la coda degli episodi da controllare.");
    const auto reset = must(sm::reset_stale_skip_intro_jobs(m_setup.media, m_setup.library_id));
    if (reset > 0)
        library_event("warning", fmt::format("Ripresi {} episodi rimasti in sospeso.", reset));
    const auto counts = must(sm::enqueue_skip_intro_jobs(m_setup.media, m_setup.library_id));
    auto snapshot = must(sm::skip_intro_library_snapshot(m_setup.media, m_setup.library_id, m_setup.sync));
    if (snapshot.contains("accounts") && snapshot["accounts"].is_array()) {
        for (const auto& a : snapshot["accounts"]) {
            WorkerAccount account;
            // Snapshot entries may name the account by account_id or by bot_key. The label falls
            // back to that id and then to "bot", and an entry without a kind counts as a library
            // bot.
            account.account_id = skip_intro_text(a, "account_id");
            if (account.account_id.empty())
                account.account_id = skip_intro_text(a, "bot_key");
            account.label = skip_intro_text(a, "label");
            if (account.label.empty())
                account.label = account.account_id.empty() ? std::string("bot") : account.account_id;
            account.kind = skip_intro_text(a, "kind");
            if (account.kind.empty())
                account.kind = "library_bot";
            if (a.contains("channels") && a["channels"].is_array())
                for (const auto& c : a["channels"])
                    account.channels.push_back(c.is_string() ? c.get<std::string>() : c.dump());
            accounts.push_back(std::move(account));
        }
    }
    // The main user joins as one more worker for all channels in the snapshot. Its kind is
    // "account", so it is offered to the scheduler without a bot key. Three bots and the main user
    // give a worker limit of 4.
    if (m_setup.main_user) {
        WorkerAccount main{"main-user", "main-user", "account", {}, 1};
        if (snapshot.contains("channels") && snapshot["channels"].is_array())
            for (const auto& c : snapshot["channels"])
                main.channels.push_back(c.is_string() ? c.get<std::string>() : c.dump());
        accounts.push_back(std::move(main));
    }
    worker_limit = adaptive_worker_limit(accounts);
    snapshot["worker_limit"] = worker_limit;
    snapshot["enqueue"] = {{"created", counts.created}, {"updated", counts.updated}, {"total", counts.total}};
    enqueued = counts.total;
    if (m_events.snapshot_ready)
        m_events.snapshot_ready(snapshot);
    emit_progress(std::nullopt);
}

// The run thread's loop: claim as long as the scaler has room, wait briefly, collect what is
// finished, repeat. It ends when nothing is in flight and either the queue is empty or a stop was
// requested.
void SkipIntroRadarRun::job_loop(const std::vector<WorkerAccount>& accounts, int worker_limit)
{
    const int hard = std::clamp(worker_limit, 1, 4);
    SkipIntroAutoScaler scaler(hard);
    // The channels of all accounts without repeats; the claim below is given this list.
    std::vector<std::string> allowed;
    for (const auto& a : accounts)
        for (const auto& c : a.channels)
            if (std::find(allowed.begin(), allowed.end(), c) == allowed.end())
                allowed.push_back(c);
    // Declared outside the pool's block, so the futures outlive the threads that fill them.
    std::vector<Active> active;
    bool queue_empty = false;
    {
        // Has as many threads as the hard limit. The scaler stays at or below it, so a submitted
        // job finds a thread and does not queue behind others. Leaving the block joins all threads
        // before the function returns.
        Pool pool(hard);
        try {
            while (!active.empty() || (!stop_requested() && !queue_empty)) {
                if (!stop_requested() && !queue_empty) {
                    // Pause first, cooldown second, then the health check, so that the load is
                    // measured right before a claim and not before a long wait.
                    wait_while_paused();
                    wait_for_cooldown();
                    if (auto message = scaler.evaluate_before_claim(health()))
                        library_event("warning", *message);
                    // Tested again for each claim, because stop or pause can arrive while several
                    // jobs are being claimed. If the limit drops from 4 to 3 with four jobs
                    // active, two must finish before the next claim.
                    while (!stop_requested() && !m_paused.load() && !queue_empty &&
                           int(active.size()) < scaler.current_limit()) {
                        auto claimed =
                            must(sm::claim_skip_intro_job(m_setup.media, m_setup.library_id, allowed));
                        if (!claimed) {
                            // The first empty claim ends the claiming; from then on the loop only
                            // collects the jobs in flight.
                            queue_empty = true;
                            break;
                        }
                        Record job = std::move(*claimed);
                        auto account = choose_account(accounts, skip_intro_text(job, "channel_id"));
                        emit_progress(job);
                        // The lambda holds its own copies of job and account, as the originals are
                        // moved into the active list on the next line.
                        auto result = pool.submit([this, job, account] { return process_job(job, account); });
                        active.push_back(
                            Active{std::move(job), std::move(account), now(), std::move(result)});
                    }
                }
                // Nothing in flight means that the queue ran empty, or that pause or stop came in
                // before a claim; the loop condition and the waits above sort that out.
                if (active.empty())
                    continue;
                // Waits up to 250 ms for the oldest job. This keeps the loop from spinning and
                // still lets it look at stop, pause and free places about four times a second.
                if (active.front().result.wait_for(kCollectWait) != std::future_status::ready)
                    continue;
                // Takes every finished job in one sweep, not just the oldest. erase returns the
                // next position, so the iterator moves on by hand in the unfinished case alone.
                for (auto it = active.begin(); it != active.end();) {
                    if (it->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                        ++it;
                        continue;
                    }
                    const double runtime = std::chrono::duration<double>(now() - it->started).count();
                    Record job;
                    // get() rethrows what escaped process_job, for example a failed template
                    // lookup or a run that could not be opened. The kept copy of the job is marked
                    // as failed and the event names "scheduler" as its source, since the account
                    // was not at fault.
                    try {
                        job = it->result.get();
                    } catch (const std::exception& e) {
                        job = it->job;
                        const std::string text = e.what();
                        if (auto done = sm::set_skip_intro_job_status(
                                m_setup.media, skip_intro_int(job, "id"), "failed", with_error(text));
                            !done)
                            logger()->debug("Job fallito non salvato: {}", done.error().message);
                        job["status"] = "failed";
                        job["last_error"] = text;
                        WorkerAccount scheduler_account = it->account;
                        scheduler_account.label = "scheduler";
                        job_event(job, scheduler_account, "failed", text);
                    }
                    if (auto message = scaler.record_result(skip_intro_text(job, "status"),
                                                            runtime,
                                                            skip_intro_text(job, "last_error"),
                                                            health())) {
                        // The level is read from the message text, so it depends on the wording in
                        // SkipIntroAutoScaler: "2->1" and "pipeline lenta" give a warning, "2->3
                        // (stabile ...)" is info. Changing those texts changes the level.
                        const bool warn = message->find("->1") != std::string::npos ||
                                          message->find("lenta") != std::string::npos ||
                                          message->find("pressione") != std::string::npos;
                        library_event(warn ? "warning" : "info", *message);
                    }
                    emit_progress(job);
                    if (m_events.completed_seasons_changed) {
                        // Read after every job but only for a listener. A failed read is passed
                        // over, and the list is sent with the next finished job.
                        if (auto seasons =
                                sm::list_skip_intro_completed_seasons(m_setup.media, m_setup.library_id)) {
                            Record list = Record::array();
                            for (auto& s : seasons.value())
                                list.push_back(std::move(s));
                            m_events.completed_seasons_changed(list);
                        }
                    }
                    it = active.erase(it);
                }
            }
        } catch (...) {
            // The pool's jobs finish before the error leaves; those left running stay `running` in the
            // database until the next start resets them.
            for (auto& a : active)
                if (a.result.valid())
                    a.result.wait();
            // Rethrown to run, which turns it into the result message.
            throw;
        }
    }
}

// The whole pass on the calling thread. Errors derived from std::exception become a result with ok
// false and the error text, and finished_result is told about completion, stop and error alike.
RadarResult SkipIntroRadarRun::run()
{
    RadarResult result;
    try {
        // Without a detector in the setup the default one is built. The temporary folder is held
        // by the run object, not by this block, because the detector writes its decoded audio
        // there throughout the run.
        if (!m_setup.detector) {
            m_temp = std::make_unique<RadarTempDir>(RadarTempDir::default_base());
            DetectorSetup detector;
            detector.media = m_setup.media;
            detector.stream_base_url =
                streaming::http::Config(streaming::http::Config::load_values()).stream_base_url();
            detector.clock = m_setup.clock;
            detector.temp_dir = m_temp->path();
            m_setup.detector = std::make_shared<HybridSkipIntroDetector>(std::move(detector));
        }
        std::vector<WorkerAccount> accounts;
        int worker_limit = 0;
        std::int64_t enqueued = 0;
        prepare(accounts, worker_limit, enqueued);
        // Having no account is worth a warning but does not end the run: choose_account then uses
        // the local account, one job at a time.
        if (accounts.empty())
            library_event("warning", "Nessun account/bot MTProto autorizzato rilevato per questa libreria.");
        // Repeats the bounds used by job_loop and the scaler, so that the announced figures are
        // the real ones: a worker limit of 0 is shown as initial 1 and maximum 1, a limit of 4 as
        // 2 and 4.
        const int hard = std::max(1, worker_limit);
        library_event(
            "info",
            fmt::format("Parallelismo adattivo pronto: iniziale {}, massimo {}.", std::min(2, hard), hard));
        library_event(
            "info",
            fmt::format("Coda pronta: {} episodi. Avvio analisi sugli elementi ancora in coda.", enqueued));
        job_loop(accounts, worker_limit);
        // A requested stop is reported as not ok with its own text, even if the last job had just
        // finished, so the caller can tell it from a full pass.
        result = stop_requested() ? RadarResult{false, std::string(kRadarStopped)}
                                  : RadarResult{true, std::string(kRadarCompleted)};
    } catch (const std::exception& e) {
        logger()->error("Skip Intro Radar interrotto: {}", e.what());
        result = {false, e.what()};
    }
    if (m_events.finished_result)
        m_events.finished_result(result.ok, result.message);
    return result;
}

} // namespace qv::media::radar
