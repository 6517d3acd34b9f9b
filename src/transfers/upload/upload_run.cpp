/*
 * Uploads a folder's files to a Telegram channel. A walk lists the files, name filters and index
 * lookups drop the unwanted ones, and a scheduler sends the rest over one client lane and a bot
 * lane that takes several files at once. Scheduling state belongs to the loop thread, while disk
 * and database work goes through a blocking runner and two threads count and hash. Lanes, pending
 * futures and the index snapshot are shared under one mutex. Background set-up jobs only leave
 * results, which the loop applies between steps. Messages are journalled before rows are written,
 * and the journal is cleared afterwards.
 */
#include "transfers/upload/upload_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "storage/index/save_on_db_files.h"
#include "storage/index/index_rows.h"
#include "storage/index/upload_schema.h"
#include "transfers/upload/bot_records.h"
#include "transfers/upload/channel_rate_window.h"
#include "transfers/upload/main_lane.h"
#include "transfers/upload/resume_checkpoint.h"
#include "transfers/upload/source_probe.h"
#include "transfers/upload/upload_errors.h"
#include "transfers/upload/upload_file_reads.h"
#include "transfers/upload/upload_paths.h"
#include "transfers/upload/upload_rows.h"
#include "transfers/upload/upload_text.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::json;
using SteadyPoint = std::chrono::steady_clock::time_point;

namespace {

auto logger()
{
    return log::get("upload.worker");
}

// Used on both sides: hand_over and cancel_now put this text in the error of a stopped upload, and
// is_canceled_text searches for it to keep such an error from being retried.
constexpr const char* kCanceledByUser = "Canceled by user";
// Given to each lane's join in turn by close_lanes, so a run with both lanes can spend up to 30
// seconds there.
constexpr auto kLaneJoin = std::chrono::seconds(15);

std::string lower(std::string_view text)
{
    return text::to_lower_ascii(text);
}

// Splits on comma, semicolon, space, tab and newline, and drops empty pieces: "mkv, mp4;;avi"
// gives mkv, mp4 and avi. An entry therefore cannot contain a space. A missing value gives an
// empty list.
std::vector<std::string> split_list(const std::optional<std::string>& text)
{
    std::vector<std::string> out;
    if (!text)
        return out;
    std::string item;
    // The added comma makes the last item end like the others, so no separate flush is needed
    // after the loop.
    for (char c : *text + ",") {
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n') {
            if (!item.empty())
                out.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    return out;
}

// Reduces an entry to the form that include_set is searched with: " .MKV" becomes "mkv". An entry
// made of dots alone becomes empty, and the constructor leaves it out.
std::string clean_extension(std::string_view entry)
{
    std::string e = lower(text::trim_ascii(entry));
    while (!e.empty() && e.front() == '.')
        e.erase(e.begin());
    return e;
}

// The pointer must hold an exception, since rethrowing a null one is undefined behaviour. Callers
// test it first.
std::string exception_text(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return safe_reason(&e);
    } catch (...) {
        return "errore sconosciuto";
    }
}

// Searches inside the text instead of comparing the whole of it, so a cancel reason wrapped in a
// longer message is still recognised.
bool is_canceled_text(const std::string& text)
{
    return text.find(kCanceledByUser) != std::string::npos || text.find(kUploadCanceledText) != std::string::npos;
}

// Takes the first non-empty text among label and token_hint, then the first eight characters of
// bot_key, then the word "bot". The result goes into log lines only.
std::string bot_display(const Json& record)
{
    for (const char* key : {"label", "token_hint"}) {
        if (const auto it = record.find(key); it != record.end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    }
    const auto it = record.find("bot_key");
    return it != record.end() && it->is_string() ? it->get<std::string>().substr(0, 8) : std::string("bot");
}

} // namespace

// Stored integers count as true when they are not zero, and the list columns are split into
// entries. The parallel limit is copied as it stands; the State constructor brings it into range.
UploadRunOptions UploadRunOptions::from_record(const storage::index::UploadPathRecord& r)
{
    UploadRunOptions o;
    o.folder = r.folder_path;
    o.channel_id = std::to_string(r.channel_id);
    o.channel_name = r.channel_name;
    o.streamable = r.streamable != 0;
    o.insert_path = r.insert_path != 0;
    o.exclude_mode = r.exclude_mode != 0;
    o.tmdb_radar = r.tmdb_radar != 0;
    o.delete_after_upload = r.delete_after_upload != 0;
    o.tmdb_sanitize_filename = r.tmdb_sanitize_filename != 0;
    o.fast_scan = r.fast_scan != 0;
    o.bot_multi_upload = r.bot_multi_upload != 0;
    o.bot_parallel_limit = r.bot_parallel_limit;
    o.save_on_db_files = r.save_on_db_files != 0;
    o.skip_extensions = split_list(r.skip_extensions);
    o.include_extensions = split_list(r.include_extensions);
    o.forward_channels = split_list(r.forward_ids);
    o.save_on_db_extensions = split_list(r.save_on_db_extensions);
    return o;
}

/// One upload task of the scheduler.
struct UploadTaskState
{
    // Holds the result of get_long_path, so it can differ in form from the path the walk produced.
    fs::path path;
    std::string name;
    bool bot = false;
    // Set by task_body once result or error is in place. The scheduler looks at those two only
    // after seeing this flag.
    bool done = false;
    bool result = false;
    // Filled when upload_file throws instead of returning false. handle_finished then either ends
    // the run on it or books the file as failed.
    std::exception_ptr error;
};

// Holds everything one run owns. Coroutines keep it alive through a shared pointer to itself,
// whereas lane callbacks and posted work hold weak pointers so that they don't prolong its life.
struct UploadRun::State : std::enable_shared_from_this<UploadRun::State>
{
    // Members are initialised in the order they are declared, not in the order of this list. opts
    // and services must stay declared ahead of tunables, clock, rate, folder and index, which read
    // them.
    State(UploadRunOptions o, UploadRunServices s, UploadEventSink& events)
        : opts(std::move(o))
        , services(std::move(s))
        , sink(events)
        , tunables(services.tunables ? *services.tunables : UploadTunables::current())
        , clock(services.clock ? *services.clock : qv::system_clock())
        , rate(services.rate_window ? *services.rate_window : process_channel_rate_window())
        , folder(fs::absolute(opts.folder).lexically_normal())
        , index(services.db_path, services.keys, folder, opts.channel_id, opts.channel_name, opts.tmdb_sanitize_filename)
    {
        // Normalising keeps a trailing slash, and "/data/in/" does not compare equal to
        // "/data/in". It is cut so that walk can recognise the root folder by comparison; a lone
        // "/" is kept by the size test.
        std::string f = folder.string();
        while (f.size() > 1 && f.back() == '/')
            f.pop_back();
        folder = f;
        // These entries keep a leading dot, because extension_passes compares them with the end of
        // the whole name.
        for (const auto& e : opts.skip_extensions) {
            auto item = lower(text::trim_ascii(e));
            if (!item.empty())
                skip_entries.push_back(std::move(item));
        }
        // These lose their leading dots, because they are compared with the text after a name's
        // last dot.
        for (const auto& e : opts.include_extensions) {
            auto item = clean_extension(e);
            if (!item.empty())
                include_set.insert(std::move(item));
        }
        // With a ceiling of 3, a request for 8 becomes 3 and a request for 0 becomes 1. The inner
        // max keeps the upper bound at 1 or more, as std::clamp is undefined when the bounds are
        // reversed.
        opts.bot_parallel_limit = static_cast<int>(
            std::clamp<std::int64_t>(opts.bot_parallel_limit, 1, std::max<std::int64_t>(1, tunables.bot_max_parallel)));
        // Starting values taken straight from the tunables. They hold for lanes created before
        // apply_profile runs, and for the whole run when no profile is measured.
        adaptive_bot_parallel = static_cast<int>(tunables.bot_max_parallel);
        adaptive_start_parallel = static_cast<int>(tunables.bot_start_parallel);
        adaptive_bot_blocks = static_cast<int>(tunables.bot_part_blocks);
        adaptive_client_blocks = static_cast<int>(tunables.client_part_blocks);
        adaptive_workers = static_cast<int>(tunables.workers);
        // Started in the constructor body, when all members exist, because hash_loop uses the
        // mutex, the queue and the index through a bare this pointer.
        hash_thread = std::thread([this] { hash_loop(); });
    }

    // Both threads use a bare this pointer, so they must be joined before the members go. Jobs
    // still queued are hashed first, since hash_loop returns only on an empty queue; destruction
    // can therefore take as long as those files need.
    ~State()
    {
        {
            // Changing the flag under the mutex keeps the hash thread from testing it, missing the
            // change and then sleeping through the notification.
            const std::lock_guard lock(hash_mutex);
            hash_closed = true;
        }
        hash_cv.notify_all();
        if (hash_thread.joinable())
            hash_thread.join();
        if (count_thread.joinable())
            count_thread.join();
    }

    // ---- configuration -------------------------------------------------------------------------
    UploadRunOptions opts;
    UploadRunServices services;
    // A reference, so the sink has to outlive the State, including the time its destructor spends
    // joining threads that may still log.
    UploadEventSink& sink;
    // Refers to the caller's object when one was given, so that object must live as long as the
    // State does.
    const UploadTunables& tunables;
    Clock& clock;
    // Without a window from the services, this is the one returned by process_channel_rate_window.
    // Reservations carry the channel id.
    ChannelRateWindow& rate;
    fs::path folder;
    // Used at the same time from the loop thread, runner jobs, the count thread and the hash
    // thread. A call added on any of these paths has to allow for that.
    UploadIndex index;
    std::vector<std::string> skip_entries;
    std::set<std::string> include_set;

    // ---- shared with other threads ------------------------------------------------------------
    StopSource stop;
    std::string lane_fatal; // why the account's lane could not start: the run ends on it
    // Kept besides the lane's own state so that a client lane created while the run is paused can
    // be paused at once.
    std::atomic<bool> paused{false};
    // A copy of uploaded that the count thread can read; the plain counter belongs to the loop
    // thread.
    std::atomic<int> uploads_done{0};
    mutable std::mutex mutex; // the lanes, the in-flight futures, the executor
    std::shared_ptr<UploadLane> main_lane, bot_lane;
    // Uploads handed to a lane and still awaited, with the name to report. cancel_now fails these
    // futures to release the coroutines that wait on them.
    std::map<std::shared_ptr<UploadCompletion>, std::string> in_flight;
    std::optional<asio::any_io_executor> executor;
    // Affects only the message cancel_now logs. It does not hold a cancel back while rows are
    // being written.
    bool finalizing = false;
    // An immutable snapshot. Writers swap the pointer under the mutex and readers copy it there,
    // so a lookup in progress keeps its own set. While it is null, is_uploaded_now asks the
    // database instead.
    std::shared_ptr<const std::set<UploadedKey>> shared_index; // what the count thread reads

    // ---- loop thread only ---------------------------------------------------------------------
    std::unique_ptr<AsyncEvent> wake; // a task or a set-up job finished, or a cancel came
    // bot_sem is replaced whenever the number of usable bots changes. Code that waits or holds a
    // slot must keep its own pointer, so that acquire and release meet the same object.
    std::shared_ptr<AsyncSemaphore> client_sem, bot_sem;
    // Bot tasks started and not yet booked. The length of this list, compared with
    // active_bot_limit, decides whether another one may start.
    std::vector<std::shared_ptr<UploadTaskState>> bot_tasks;
    // Null when the client lane has no scheduled task. A bot file that falls back to that lane is
    // not shown here; client_sem is what keeps the two apart.
    std::shared_ptr<UploadTaskState> client_task;
    // Files waiting for a task slot, each with its path and display name. schedule_upload makes
    // the walk wait when the matching queue reaches scanner_queue_limit.
    std::deque<std::pair<fs::path, std::string>> bot_queue, client_queue;
    std::vector<Json> bot_records_cache;
    std::optional<SteadyPoint> bot_records_loaded;
    // While this time lies ahead, ensure_bot_ready answers false at once, and files meant for bots
    // go to the client lane.
    std::optional<SteadyPoint> bot_unavailable_until;
    std::vector<Json> valid_records;
    // The ceiling from the options or the measured profile, before the number of valid bots is
    // taken into account.
    int bot_parallel_limit = 1;
    // The smaller of bot_parallel_limit and the count of valid records. Zero keeps fill_lanes from
    // starting bot tasks.
    int active_bot_limit = 0;
    // Set at the start of the run or when the capacity check finds the first valid bot. A bot lane
    // that fails later does not clear it; ensure_bot_ready handles that for each file.
    bool bot_ready = false;
    bool mixed = false;
    // Makes the wait for bot verification happen at most once in a run, however many files would
    // qualify for it.
    bool setup_wait_done = false;
    // The running bot lane was built before more bots became valid. It is dropped once no bot task
    // is left, and the next bot file builds a new one.
    bool bot_refresh_pending = false;
    int adaptive_bot_parallel = 1, adaptive_start_parallel = 1, adaptive_bot_blocks = 1, adaptive_client_blocks = 1,
        adaptive_workers = 1;
    std::string profile_name;
    // The loop thread's editable copy of the index; shared_index is made from it. Empty means the
    // index has not been loaded, which differs from a loaded index without entries.
    std::optional<std::set<UploadedKey>> uploaded_index;
    // Keys of files finished during this run. They are kept apart because the index may still be
    // loading, and are merged into it when it arrives.
    std::set<UploadedKey> uploaded_in_run;
    int found = 0, uploaded = 0, failed = 0, skipped_db = 0, skipped_filter = 0;
    std::optional<SteadyPoint> last_counts;
    // Spawned set-up coroutines that have not finished. The run waits for zero, because they write
    // into this State.
    int setup_running = 0;
    // set-up results, taken by poll_setup_tasks
    bool index_ready = false, profile_ready = false, capacity_ready = false;
    // When index_ready is set and this is empty, the load failed and index_error holds the reason.
    // The profile result follows the same scheme.
    std::optional<std::set<UploadedKey>> index_result;
    std::string index_error;
    std::optional<UploadSourceProfile> profile_result;
    std::string profile_error;
    // These stay true until poll_setup_tasks has applied the result, which is later than the
    // moment the job itself ends.
    bool profile_running = false, capacity_running = false, index_running = false;
    std::vector<Json> capacity_result;
    std::string capacity_error;
    std::atomic<bool> count_started{false};
    std::thread count_thread;

    // ---- background hash ----------------------------------------------------------------------
    std::mutex hash_mutex;
    std::condition_variable hash_cv;
    std::deque<std::pair<fs::path, std::int64_t>> hash_jobs;
    // Guarded by hash_mutex. Once set, no new job is accepted, but those already queued are still
    // processed.
    bool hash_closed = false;
    std::thread hash_thread;

    // ---- reporting ----------------------------------------------------------------------------
    void log(const std::string& line)
    {
        // Progress text must not decide the fate of an upload. This method is also called on the
        // count and hash threads, where an escaping exception would terminate the process.
        try {
            sink.log_update(line);
        } catch (...) {
        }
    }

    // Limits how often the sink hears of new counts. Found files 1 to 10 are reported one by one,
    // then 25, 50 and so on; in between, a report needs 1.2 seconds since the last one. Uploads
    // booked by handle_finished use force and skip the limit.
    void emit_counts(bool force, bool scan_complete = false)
    {
        const auto now = clock.steady_now();
        const bool due = force || scan_complete || found <= 10 || found % 25 == 0 || !last_counts ||
                         now - *last_counts >= std::chrono::milliseconds(1200);
        if (!due)
            return;
        last_counts = now;
        try {
            sink.counts_update(found, uploaded, scan_complete);
        } catch (...) {
        }
    }

    // ---- names and filters --------------------------------------------------------------------
    [[nodiscard]] bool extension_passes(const std::string& name) const
    {
        // In exclude mode, a name is refused when it ends with one of the entries, so "sample.mkv"
        // refuses "film-sample.mkv" and lets "film.mkv" pass. The include list is not consulted in
        // that mode.
        const std::string l = lower(name);
        if (opts.exclude_mode) {
            return std::none_of(skip_entries.begin(), skip_entries.end(), [&](const std::string& e) {
                return l.size() >= e.size() && l.compare(l.size() - e.size(), e.size(), e) == 0;
            });
        }
        if (!include_set.empty()) {
            // Compares only the text after the last dot, so "a.tar.gz" is looked up as "gz". A
            // name without a dot is looked up whole, in lower case.
            const auto dot = l.rfind('.');
            return include_set.count(dot == std::string::npos ? l : l.substr(dot + 1)) > 0;
        }
        return true;
    }

    // The walk, the count thread and the source probe all use this test. Changing it in one of
    // those places alone would make the totals disagree with what is uploaded.
    [[nodiscard]] bool name_passes(const std::string& name) const
    {
        if (is_upload_junk_name(name))
            return false;
        const std::string l = lower(name);
        // Refuses ".part" in any letter case, for example "film.mkv.PART". The length test comes
        // first because subtracting 5 from a shorter unsigned length would wrap around.
        if (l.size() >= 5 && l.compare(l.size() - 5, 5, ".part") == 0)
            return false;
        return extension_passes(name);
    }

    /// The already-uploaded test; blocking.
    bool is_uploaded_now(const fs::path& path, bool with_log)
    {
        // Two ways to the same answer: once the index snapshot exists the lookup stays in memory,
        // and before that the database is asked for each file.
        std::shared_ptr<const std::set<UploadedKey>> known;
        {
            // Only the pointer is copied under the lock. Building the keys and searching the set
            // happen after it is released, so the loop thread isn't held up.
            const std::lock_guard lock(mutex);
            known = shared_index;
        }
        if (known) {
            // A file can have several keys, and one match is enough to call it uploaded.
            for (const auto& key : index.keys_for(path))
                if (known->count(key))
                    return true;
            return false;
        }
        const LineSink sink_line = with_log ? LineSink([this](const std::string& l) { log(l); }) : LineSink();
        return index.is_file_uploaded(path, sink_line);
    }

    // ---- blocking helpers ---------------------------------------------------------------------
    template <class T> Awaitable<T> blocking(std::function<T()> job) { return run_blocking<T>(*services.runner, std::move(job)); }

    // ---- count thread -------------------------------------------------------------------------
    void start_count_thread()
    {
        // place_file calls this after each file it schedules. The exchange lets only the first
        // call through; assigning to a thread that is still joinable would terminate the process.
        if (count_started.exchange(true))
            return;
        count_thread = std::thread([this] { count_loop(); });
    }

    // Walks the tree a second time, ahead of the uploads, to give the sink a total early. It
    // applies the same name filter and recorded test as the real walk, and sends the finished flag
    // only if no stop came in between.
    void count_loop()
    {
        try {
            UploadTreeWalk walk(folder, stop.token(), false);
            int total = 0;
            std::optional<SteadyPoint> last;
            const auto emit = [&](bool force, bool finished) {
                const auto now = std::chrono::steady_clock::now();
                // Below 1000 files, totals of 100, 200 and so on are sent; from 1000 upwards it is
                // 1000, 1500, 2000. Totals in between go out when 750 ms have passed since the
                // last report.
                const int step = total >= 1000 ? 500 : 100;
                if (!(force || finished || total <= 10 || total % step == 0 || !last ||
                      now - *last >= std::chrono::milliseconds(750)))
                    return;
                last = now;
                try {
                    sink.counts_update(total, uploads_done.load(), finished);
                } catch (...) {
                }
            };
            emit(true, false);
            while (auto entry = walk.next()) {
                if (stop.stop_requested())
                    return;
                if (!entry->file || !name_passes(*entry->file))
                    continue;
                // Starts as true so that a lookup that throws leaves the file out of the total.
                bool recorded = true;
                try {
                    recorded = is_uploaded_now(entry->directory / *entry->file, false);
                } catch (...) {
                }
                if (recorded)
                    continue;
                ++total;
                emit(false, false);
                // Pauses 2 ms after each 300 counted files, which adds about 20 ms to a count of
                // 3000.
                if (total % 300 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (!stop.stop_requested())
                emit(true, true);
        } catch (const std::exception& e) {
            // An exception that left this function would end the process, because it runs as the
            // body of a thread. A failed count ends here with a log line and the uploads go on.
            log(std::string("⚠️ Conteggio upload interrotto: ") + e.what());
        }
    }

    // ---- background hash ----------------------------------------------------------------------
    void schedule_sha256(const fs::path& path, std::int64_t message_id)
    {
        // After a stop no further hashes are queued. The row then simply stays without one, as it
        // was already written before this call.
        if (stop.stop_requested())
            return;
        {
            // Closing and adding use the same mutex, so a job cannot slip into the queue after the
            // thread has seen it closed and empty.
            const std::lock_guard lock(hash_mutex);
            if (hash_closed)
                return;
            hash_jobs.emplace_back(path, message_id);
        }
        hash_cv.notify_all();
    }

    // Takes one job at a time, hashes the file and adds the result to the row found by message id.
    // A missing file or a failed step is noted in the debug log and the loop goes on with the next
    // job.
    void hash_loop()
    {
        for (;;) {
            std::pair<fs::path, std::int64_t> job;
            {
                std::unique_lock lock(hash_mutex);
                hash_cv.wait(lock, [this] { return hash_closed || !hash_jobs.empty(); });
                // An empty queue after the wait can only mean that the queue was closed. With jobs
                // left, the loop continues, so closing drains the queue before the thread ends.
                if (hash_jobs.empty())
                    return;
                // The job is copied out and the lock released before the file is read, so
                // schedule_sha256 doesn't wait for a long hash.
                job = hash_jobs.front();
                hash_jobs.pop_front();
            }
            const auto began = std::chrono::steady_clock::now();
            std::error_code ec;
            if (!fs::is_regular_file(job.first, ec)) {
                logger()->debug("SHA256 saltato: file non piu' presente {}", job.first.string());
                continue;
            }
            auto sha = calc_sha256(job.first);
            if (!sha.ok()) {
                logger()->debug("SHA256 background fallito per {}: {}", job.first.string(), sha.error().message);
                continue;
            }
            auto stored = index.update_sha256(job.second, *sha);
            if (!stored.ok()) {
                logger()->debug("SHA256 background fallito per {}: {}", job.first.string(), stored.error().message);
                continue;
            }
            // Covers the hash and the database update together. Only jobs that reach
            // sha256_log_slow_sec are mentioned in the user's log.
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            if (secs >= static_cast<double>(tunables.sha256_log_slow_sec))
                log(fmt::format("🧮 SHA256 aggiornato in background in {:.1f}s.", secs));
        }
    }

    // ---- lanes ----------------------------------------------------------------------------------
    LaneSetup lane_setup()
    {
        LaneSetup setup;
        setup.channel_id = opts.channel_id;
        // The State owns the lane and the lane owns these callbacks. A shared pointer here would
        // close a circle in which neither is ever freed; with a weak one, a callback arriving
        // after the State is gone does nothing.
        std::weak_ptr<State> weak = weak_from_this();
        setup.log = [weak](const std::string& line) {
            if (auto self = weak.lock())
                self->log(line);
        };
        setup.progress = [weak](const std::string& name, std::int64_t sent, std::int64_t total) {
            if (auto self = weak.lock()) {
                try {
                    self->sink.progress_update(name, sent, total);
                } catch (...) {
                }
            }
        };
        return setup;
    }

    // Returns the current client lane if it is alive and not cancelled, and otherwise replaces it.
    // Lanes are started on demand, so a run that finds nothing new never opens one.
    std::shared_ptr<UploadLane> ensure_main_ready()
    {
        std::shared_ptr<UploadLane> old;
        {
            const std::lock_guard lock(mutex);
            if (main_lane && main_lane->is_alive() && !main_lane->is_cancelled())
                return main_lane;
            old = main_lane;
        }
        // A lane that is cancelled but still alive is told to end and is not joined here, so the
        // caller doesn't wait for it.
        if (old && old->is_alive())
            old->cancel(false, nullptr);
        LaneSetup setup = lane_setup();
        // Read once, when the lane is built. A profile that arrives later changes these numbers
        // for the next client lane, not for the one already running.
        setup.part_blocks = adaptive_client_blocks;
        setup.upload_workers = adaptive_workers;
        std::shared_ptr<UploadLane> lane = services.main_lane(setup);
        lane->start();
        // pause() reaches only the lane that exists at that moment, so a replacement has to be
        // told here.
        if (paused.load())
            lane->pause();
        {
            const std::lock_guard lock(mutex);
            main_lane = lane;
        }
        log("🔁 Backend upload avviato");
        return lane;
    }

    // Answers from the cache while it is younger than bot_records_refresh_sec, unless forced. If a
    // lookup fails the earlier records stay in use, and the caller receives those instead of an
    // exception.
    Awaitable<std::vector<Json>> load_bot_records(bool force)
    {
        const auto now = clock.steady_now();
        if (!force && bot_records_loaded &&
            now - *bot_records_loaded < std::chrono::seconds(tunables.bot_records_refresh_sec))
            co_return bot_records_cache;
        if (!services.bot_records) {
            bot_records_loaded = now;
            bot_records_cache.clear();
            co_return bot_records_cache;
        }
        std::string failure;
        std::vector<Json> fresh;
        try {
            fresh = co_await blocking<std::vector<Json>>(services.bot_records);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Stamped after failures too, so a failing lookup is not repeated for each file; the next
        // unforced one waits for the refresh interval.
        bot_records_loaded = clock.steady_now();
        if (failure.empty()) {
            bot_records_cache = std::move(fresh);
        } else if (!bot_records_cache.empty()) {
            log("⚠️ Lookup bot upload fallito, mantengo cache precedente: " + failure);
        } else {
            log("⚠️ Lookup bot upload non disponibile: " + failure);
        }
        co_return bot_records_cache;
    }

    // A size of -1 stands for a file that could not be measured and is refused, as is anything
    // above the bot file limit.
    [[nodiscard]] bool bot_size_eligible(std::int64_t size) const
    {
        return opts.bot_multi_upload && tunables.bot_lane && services.bot_lane && size >= 0 &&
               size <= tunables.bot_file_max();
    }

    // Decides per file whether the bot lane can be used, and builds the lane if needed. False is
    // not an error: upload_file_once then takes the client lane for that file.
    Awaitable<bool> ensure_bot_ready()
    {
        if (!opts.bot_multi_upload || !tunables.bot_lane || !services.bot_lane)
            co_return false;
        const auto now = clock.steady_now();
        if (bot_unavailable_until) {
            if (now < *bot_unavailable_until)
                co_return false;
            bot_unavailable_until.reset();
        }
        // If the cached records hold no valid bot, they are read once more by force before the
        // lane is given up for bot_lane_retry_sec.
        std::vector<Json> records = co_await load_bot_records(false);
        if (valid_upload_bot_records(records).empty())
            records = co_await load_bot_records(true);
        const auto valid = valid_upload_bot_records(records);
        if (valid.empty()) {
            bot_unavailable_until = clock.steady_now() + std::chrono::seconds(tunables.bot_lane_retry_sec);
            co_return false;
        }
        std::shared_ptr<UploadLane> lane;
        {
            const std::lock_guard lock(mutex);
            lane = bot_lane;
        }
        // The lane outlives single files and is rebuilt only when it has ended or was cancelled.
        // Its bots and limits are fixed from the values valid at this moment, apart from the
        // limits apply_profile passes on later.
        if (!lane || !lane->is_alive() || lane->is_cancelled()) {
            if (lane && lane->is_alive())
                lane->cancel(false, nullptr);
            LaneSetup setup = lane_setup();
            setup.bot_records = valid;
            setup.max_parallel = adaptive_bot_parallel;
            setup.start_parallel = adaptive_start_parallel;
            setup.part_blocks = adaptive_bot_blocks;
            setup.upload_workers = adaptive_workers;
            lane = services.bot_lane(setup);
            lane->start();
            {
                const std::lock_guard lock(mutex);
                bot_lane = lane;
            }
            std::string labels;
            // Names at most four bots and counts the rest, so six of them read "a, b, c, d +2".
            for (std::size_t i = 0; i < valid.size() && i < 4; ++i)
                labels += (i ? ", " : "") + bot_display(valid[i]);
            const std::string more = valid.size() > 4 ? " +" + std::to_string(valid.size() - 4) : "";
            log(fmt::format("🤖 Corsia bot richiesta per questo canale: {} bot validi ({}{})", valid.size(), labels, more));
        }
        co_return lane->is_alive();
    }

    // Called when the lane itself reports that it has no bot left. It starts the same waiting time
    // as finding no valid record.
    void mark_bot_unavailable()
    {
        bot_unavailable_until = clock.steady_now() + std::chrono::seconds(tunables.bot_lane_retry_sec);
    }

    // ---- set-up tasks ---------------------------------------------------------------------------
    void recompute_active_limit()
    {
        // A limit of 5 with 3 valid bots gives 3, and without valid bots the result is 0. Call it
        // after changing either of the two values.
        active_bot_limit = valid_records.empty() ? 0 : std::min<int>(bot_parallel_limit, static_cast<int>(valid_records.size()));
    }

    std::string scope_text() const
    {
        return fmt::format("solo file <= {} MiB; oltre usa il client principale", tunables.bot_file_max_mib);
    }

    // Also gives the bots a new semaphore that matches active_bot_limit, so it is more than a log
    // line. The count is kept at 1 or more, and the total shown adds the one client upload.
    void announce_mixed()
    {
        bot_sem = std::make_shared<AsyncSemaphore>(static_cast<std::size_t>(std::max(1, active_bot_limit)));
        log(fmt::format("🚀 Scheduler misto attivo: 1 client principale + fino a {} bot ({} upload totali, profilo {}).",
                        active_bot_limit,
                        active_bot_limit + 1,
                        profile_name.empty() ? "default" : profile_name));
    }

    // The self argument is held in the coroutine's frame and keeps the State alive until the job
    // is done. Success and failure both set the ready flag, so poll_setup_tasks learns of either.
    Awaitable<void> index_task(std::shared_ptr<State> self)
    {
        std::function<std::set<UploadedKey>()> job = [self] {
            return self->index.load_uploaded_index([self](const std::string& l) { self->log(l); });
        };
        try {
            index_result = co_await blocking<std::set<UploadedKey>>(std::move(job));
        } catch (const std::exception& e) {
            index_error = e.what();
        }
        index_ready = true;
        setup_finished();
    }

    // Uses the probe from the services if there is one; otherwise it measures the folder, looking
    // only at files that name_passes would let through.
    Awaitable<void> profile_task(std::shared_ptr<State> self)
    {
        std::function<UploadSourceProfile()> job = [self] {
            if (self->services.probe)
                return self->services.probe(self->stop.token());
            std::function<bool(const fs::path&)> keep = [self](const fs::path& p) {
                return self->name_passes(p.filename().string());
            };
            return probe_upload_source(self->folder, keep, self->stop.token(), self->tunables);
        };
        try {
            profile_result = co_await blocking<UploadSourceProfile>(std::move(job));
        } catch (const std::exception& e) {
            profile_error = e.what();
        }
        profile_ready = true;
        setup_finished();
    }

    // Tries to activate candidate bots until the number of valid ones reaches the target, working
    // on its own copy of the records. The result becomes visible only when apply_capacity takes it
    // over.
    Awaitable<void> capacity_task(std::shared_ptr<State> self, std::vector<Json> records, int target)
    {
        try {
            // With a target of 5 and 3 valid records, the loop stops after two successful
            // promotions. Failed ones don't count towards it.
            int missing = target - static_cast<int>(valid_upload_bot_records(records).size());
            for (auto& record : records) {
                if (missing <= 0 || stop.stop_requested())
                    break;
                // Only a configured bot, known by its own token: a label is free text and could name anybody.
                const auto token = record.find("token");
                const bool promotable = record.value("upload_candidate_probe", false) && token != record.end() &&
                                        token->is_string() && !token->get<std::string>().empty();
                if (promotable) {
                    const std::string display = bot_display(record);
                    CandidatePromotion outcome;
                    try {
                        // The promotion receives its own copy, because the record is still needed
                        // afterwards for its new status.
                        Json copy = record;
                        outcome = co_await services.promote_candidate(std::move(copy));
                    } catch (const std::exception& e) {
                        // A candidate that throws is treated like a refused one, so the remaining
                        // candidates still get their turn.
                        outcome.ok = false;
                        outcome.message = e.what();
                    }
                    if (outcome.ok) {
                        // Both fields are updated in the record because apply_capacity filters the
                        // whole list again with valid_upload_bot_records.
                        record["upload_candidate_probe"] = false;
                        record["channel_status"] = "valid";
                        --missing;
                        log("🟢 Bot upload attivato sul canale: " + display);
                    } else {
                        log(fmt::format("⚠️ Bot upload candidato non attivato ({}): {}", display, outcome.message));
                    }
                }
            }
            capacity_result = std::move(records);
        } catch (const std::exception& e) {
            capacity_error = e.what();
        }
        capacity_ready = true;
        setup_finished();
        (void)self;
    }

    // The last step of each set-up coroutine, after its result and ready flag are stored. The
    // wake-up lets a waiting loop look at them.
    void setup_finished()
    {
        --setup_running;
        wake->set();
    }

    // Counts the task before it is spawned, so that its finish cannot bring the counter below
    // zero. run() must have stored the executor by then.
    void spawn_setup(Awaitable<void> task)
    {
        ++setup_running;
        asio::co_spawn(*executor, std::move(task), asio::detached);
    }

    // The one place where set-up results take effect. The loop calls it at points where it is not
    // in the middle of a scheduling decision. Each ready flag is cleared first, so a result is
    // applied once and further calls cost next to nothing.
    void poll_setup_tasks()
    {
        if (index_ready) {
            index_ready = false;
            index_running = false;
            if (index_result) {
                auto merged = std::move(*index_result);
                // Files finished while the index was loading may be absent from what was read.
                // Without this merge, the new snapshot could report them as not uploaded.
                merged.insert(uploaded_in_run.begin(), uploaded_in_run.end());
                log(fmt::format("⚡ Indice DB upload pronto: {} file gia' registrati.", merged.size()));
                // Copied here and moved into the snapshot two lines below, so the order of the two
                // matters.
                uploaded_index = merged;
                const std::lock_guard lock(mutex);
                shared_index = std::make_shared<const std::set<UploadedKey>>(std::move(merged));
            } else {
                // shared_index stays null in this case, so is_uploaded_now goes on asking the
                // database file by file.
                log("⚠️ Indice DB upload non disponibile: " + index_error);
            }
            index_result.reset();
        }
        if (profile_ready) {
            profile_ready = false;
            profile_running = false;
            apply_profile();
        }
        if (capacity_ready) {
            capacity_ready = false;
            capacity_running = false;
            apply_capacity();
        }
    }

    // Turns the measured profile into limits for lanes and scheduler. A failed measurement uses
    // fixed cautious values instead, so the code below works the same way in both cases.
    void apply_profile()
    {
        UploadSourceProfile p;
        if (profile_result) {
            p = *profile_result;
        } else {
            log(fmt::format("⚠️ Benchmark sorgente non disponibile: {}. Uso profilo bilanciato.", profile_error));
            p.profile = "balanced";
            // The tunables remain the ceiling: with bot_max_parallel at 2 the fallback gives 2,
            // and with 8 it gives 3.
            p.max_bot_parallel = std::min<std::int64_t>(tunables.bot_max_parallel, 3);
            p.start_bot_parallel = std::min<std::int64_t>(tunables.bot_start_parallel, 3);
            p.bot_part_blocks = std::min<std::int64_t>(tunables.bot_part_blocks, 3);
            p.client_part_blocks = std::min<std::int64_t>(tunables.client_part_blocks, 3);
            p.upload_workers = std::min<std::int64_t>(tunables.workers, 4);
        }
        profile_name = p.profile;
        // Keeps a value between 1 and the ceiling, and treats a ceiling below 1 as 1. A profile
        // that leaves a number at zero therefore still yields a working limit.
        const auto clamp = [](std::int64_t v, std::int64_t hi) {
            return static_cast<int>(std::clamp<std::int64_t>(v, 1, std::max<std::int64_t>(1, hi)));
        };
        std::int64_t max = p.max_bot_parallel > 0 ? p.max_bot_parallel : 1;
        std::int64_t start = p.start_bot_parallel > 0 ? p.start_bot_parallel : 1;
        if (p.profile == "aggressive")
            start = max;
        // If the profile allows 6, the options 4 and the tunables 8, the limit becomes 4. A start
        // value of 2 stays 2, while the aggressive profile starts from 6 and is cut to 4. The
        // start value is computed second because it may not exceed the limit.
        adaptive_bot_parallel = clamp(std::min<std::int64_t>(max, opts.bot_parallel_limit), tunables.bot_max_parallel);
        adaptive_start_parallel = clamp(std::min<std::int64_t>(start, adaptive_bot_parallel), adaptive_bot_parallel);
        adaptive_bot_blocks = clamp(p.bot_part_blocks, tunables.bot_part_blocks);
        adaptive_client_blocks = clamp(p.client_part_blocks, tunables.client_part_blocks);
        adaptive_workers = clamp(p.upload_workers, tunables.workers);
        if (profile_result) {
            std::string reasons;
            for (const auto& r : p.reasons)
                reasons += (reasons.empty() ? "" : ", ") + r;
            log(fmt::format("🎚️ Scheduler adattivo: profilo {} · lettura {} · I/O pressure {} · RAM libera {:.0f}% · "
                            "swap usata {:.0f}%, attiva {:.0f} pag/s · {}.",
                            p.profile,
                            p.read_mibs ? fmt::format("{:.1f} MB/s", *p.read_mibs) : std::string("non misurata"),
                            p.io_pressure_avg10 ? fmt::format("{:.1f}%", *p.io_pressure_avg10) : std::string("n/d"),
                            p.mem_available_ratio * 100,
                            p.swap_used_ratio * 100,
                            p.swap_io_pages_per_sec,
                            reasons.empty() ? std::string("nessun collo evidente") : reasons));
            log(fmt::format("🎚️ Limiti iniziali: bot {}/{}, chunk bot {}, chunk client {}, workers {}.",
                            adaptive_start_parallel,
                            adaptive_bot_parallel,
                            adaptive_bot_blocks,
                            adaptive_client_blocks,
                            adaptive_workers));
        }
        const int before = active_bot_limit;
        // From here on, the measured limit replaces the one from the options, which was already
        // part of the minimum above.
        bot_parallel_limit = adaptive_bot_parallel;
        recompute_active_limit();
        // Before the mixed mode is on there is no need to resize, because announce_mixed creates
        // the semaphore with the limit of that moment.
        if (mixed && active_bot_limit != before) {
            // Uploads under way keep the old semaphore through their SemaphoreHold and release
            // their slot there. Only later acquires see the new size.
            bot_sem = std::make_shared<AsyncSemaphore>(static_cast<std::size_t>(std::max(1, active_bot_limit)));
            std::shared_ptr<UploadLane> lane;
            {
                const std::lock_guard lock(mutex);
                lane = bot_lane;
            }
            if (lane) {
                try {
                    // The running bot lane receives the new limits without a restart. If it
                    // refuses them, its old ones stay in force and the run goes on.
                    lane->update_scheduler_limits(adaptive_bot_parallel, adaptive_start_parallel, adaptive_bot_blocks);
                } catch (...) {
                }
            }
            log(fmt::format("🎚️ Scheduler adattivo applicato: fino a {} bot paralleli.", active_bot_limit));
        }
    }

    // Takes over the outcome of the capacity check and derives the limits again. The first valid
    // bot switches the run to mixed mode; later gains only raise the number of parallel bot
    // uploads.
    void apply_capacity()
    {
        if (capacity_error.empty()) {
            bot_records_cache = capacity_result;
            bot_records_loaded = clock.steady_now();
            valid_records = valid_upload_bot_records(bot_records_cache);
        } else {
            // A failed check leaves no valid record, so the active limit drops to zero and no
            // further bot task starts until valid records are known again.
            bot_records_cache.clear();
            valid_records.clear();
            log("⚠️ Controllo bot upload non completato: " + capacity_error);
        }
        const int before = active_bot_limit;
        recompute_active_limit();
        // Newly confirmed bots end the waiting time left by an earlier failure.
        if (active_bot_limit > 0)
            bot_unavailable_until.reset();
        bool lane_exists = false;
        {
            const std::lock_guard lock(mutex);
            lane_exists = bot_lane != nullptr;
        }
        // An existing lane knows only the bots it was built with. It is marked for replacement
        // instead of being cancelled, because it may be sending files right now.
        if (active_bot_limit > before && lane_exists)
            bot_refresh_pending = true;
        // Records that are present but not valid: 5 records of which 3 are valid leave 2
        // candidates.
        const int candidates = static_cast<int>(bot_records_cache.size() - valid_records.size());
        const int n = std::min(adaptive_start_parallel, active_bot_limit);
        if (active_bot_limit > 0 && !bot_ready) {
            bot_ready = true;
            mixed = true;
            log(fmt::format("🤖 Upload bot pronto: {} bot validi{}; 1 client + fino a {} bot; {}.",
                            valid_records.size(),
                            candidates > 0 ? fmt::format(" + {} candidati non ancora disponibili", candidates) : std::string(),
                            n,
                            scope_text()));
            announce_mixed();
        } else if (active_bot_limit > 0) {
            log(fmt::format("🤖 Capacità bot aggiornata: {} bot validi; fino a {} upload bot paralleli.",
                            valid_records.size(),
                            active_bot_limit));
        } else if (!bot_records_cache.empty()) {
            log("ℹ️ Nessun bot upload validato: continuo con il client principale.");
        }
    }

    // Holds the walk for a file that would fit a bot while the verification is still running. It
    // returns at once if bots are ready, no check is running, the wait is switched off, or it has
    // already been used in this run.
    Awaitable<void> wait_for_bot_setup_if_needed(const std::string& name, bool wants_bot)
    {
        if (!wants_bot || bot_ready || !capacity_running || tunables.bot_setup_wait <= 0 || setup_wait_done)
            co_return;
        // Set before the wait starts, so a wait that ends without a bot is not repeated for the
        // next file.
        setup_wait_done = true;
        log(fmt::format("⏳ {}: attendo fino a {}s la verifica bot prima del fallback client.", name, tunables.bot_setup_wait));
        const auto deadline = clock.steady_now() + std::chrono::seconds(tunables.bot_setup_wait);
        // Looks again every 250 ms, so a result, a stop or the deadline is noticed within about
        // that time.
        while (capacity_running && !stop.stop_requested() && clock.steady_now() < deadline) {
            poll_setup_tasks();
            if (!capacity_running)
                break;
            co_await clock.sleep_for(std::chrono::milliseconds(250));
        }
        poll_setup_tasks();
    }

    // ---- the journal ----------------------------------------------------------------------------
    /// What the journal already holds for a file: its confirmed messages, or none.
    Awaitable<std::optional<std::vector<UploadRecord>>> journal_records(std::shared_ptr<ResumeCheckpoint> checkpoint,
                                                                        std::string upload_name,
                                                                        std::string caption,
                                                                        std::int64_t size)
    {
        // Runs on the blocking runner because it reads the journal. A single stored message is
        // enough; for a split file, all the parts must be there, so 3 of 4 count as nothing and
        // the upload resumes.
        std::function<std::optional<std::vector<UploadRecord>>()> read = [checkpoint] {
            std::optional<std::vector<UploadRecord>> out;
            if (auto message = checkpoint->message()) {
                out = std::vector<UploadRecord>{*message};
                return out;
            }
            const int total = checkpoint->total_parts();
            if (total > 0 && static_cast<int>(checkpoint->completed_parts(total).size()) == total) {
                std::vector<UploadRecord> parts;
                for (int i = 1; i <= total; ++i) {
                    auto info = checkpoint->part_info(i);
                    // A part listed as complete but without details makes the set unusable for
                    // rows, so the file is treated as not yet sent.
                    if (!info)
                        return out;
                    // Older or partial entries may lack their position, which is filled in from
                    // the loop and the total.
                    if (!info->part_index)
                        info->part_index = i;
                    if (!info->total_parts)
                        info->total_parts = total;
                    parts.push_back(*info);
                }
                out = std::move(parts);
            }
            return out;
        };
        std::optional<std::vector<UploadRecord>> stored = co_await blocking<std::optional<std::vector<UploadRecord>>>(std::move(read));
        if (stored) {
            log(fmt::format("🧷 Messaggi già confermati nel checkpoint, registro senza reinviare: {}", upload_name));
            co_return stored;
        }
        // Without a way to search the channel, only the journal can show that a file was sent.
        if (!services.landed)
            co_return stored;
        // A pending mark without a confirmed message means that a send was begun and its outcome
        // was not saved. Only then is the channel searched; no mark means there is nothing to look
        // for.
        std::function<std::optional<PendingSend>()> mark = [checkpoint] { return checkpoint->pending(0); };
        const std::optional<PendingSend> pending = co_await blocking<std::optional<PendingSend>>(std::move(mark));
        if (!pending)
            co_return stored;
        // The start time goes into the query so that the search can tell this send from older
        // messages with the same name.
        LandedLookup query{opts.channel_id, upload_name, size, caption, pending->started};
        std::function<std::optional<LandedMessage>()> look = [this, query] { return services.landed(query); };
        std::optional<LandedMessage> there;
        try {
            there = co_await blocking<std::optional<LandedMessage>>(std::move(look));
        } catch (const std::exception& e) {
            log(fmt::format("⚠️ Verifica messaggio nel canale non riuscita per {}: {}", upload_name, e.what()));
            // Going on without an answer could post the file a second time. The exception goes to
            // upload_file instead, which decides between a retry and giving up.
            throw;
        }
        if (!there)
            co_return stored;
        log("🧷 Messaggio già presente nel canale, non lo reinvio: " + upload_name);
        UploadRecord record;
        record.id = there->id;
        // The local size stands in when the message found reports none.
        record.size = there->size > 0 ? there->size : size;
        record.cap = caption;
        // Stored in the journal before the rows are written, so a failed database write later
        // doesn't require another search.
        std::function<void()> keep = [checkpoint, record] { checkpoint->record_message(record); };
        co_await blocking<void>(std::move(keep));
        stored = std::vector<UploadRecord>{record};
        co_return stored;
    }

    // ---- one file -------------------------------------------------------------------------------
    std::shared_ptr<UploadCompletion> register_future(const std::string& name)
    {
        auto fut = std::make_shared<UploadCompletion>();
        const std::lock_guard lock(mutex);
        in_flight[fut] = name;
        return fut;
    }

    // Must follow every wait, however it ended. An entry left behind would be failed by a later
    // cancel and could be reported as the cancelled file.
    void forget_future(const std::shared_ptr<UploadCompletion>& fut)
    {
        const std::lock_guard lock(mutex);
        in_flight.erase(fut);
    }

    /// Hands a job to a lane and waits for its records; the error of a failed transfer is rethrown.
    Awaitable<std::vector<UploadRecord>> hand_over(std::shared_ptr<UploadLane> lane,
                                                   fs::path path,
                                                   std::string caption,
                                                   std::string name,
                                                   std::shared_ptr<MultipartResumeState> state,
                                                   std::function<void()> before_send = {})
    {
        // Registered before the stop flag is read, and cancel_now sets the flag before it collects
        // futures. Whichever comes first, either the cancel finds this future or the test below
        // sees the stop, so the wait cannot hang.
        auto fut = register_future(name);
        UploadJob job;
        job.before_send = std::move(before_send);
        job.path = std::move(path);
        job.caption_base = std::move(caption);
        job.streamable = opts.streamable;
        job.fut = fut;
        job.forward_channels = opts.forward_channels;
        job.multipart_state = std::move(state);
        if (stop.stop_requested())
            fut->set_error(std::make_exception_ptr(std::runtime_error(kCanceledByUser)));
        else
            lane->enqueue(std::move(job));
        // Kept aside so that the future is removed from in_flight on success and failure alike
        // before the error travels on.
        std::exception_ptr failure;
        std::vector<UploadRecord> records;
        try {
            records = co_await fut->wait();
        } catch (...) {
            failure = std::current_exception();
        }
        forget_future(fut);
        if (failure)
            std::rethrow_exception(failure);
        co_return records;
    }

    // Gives the slot back on each return and exception path. Create it only after acquire has
    // completed. It holds its own pointer because bot_sem may be replaced while the upload runs.
    struct SemaphoreHold
    {
        std::shared_ptr<AsyncSemaphore> sem;
        ~SemaphoreHold()
        {
            if (sem)
                sem->release();
        }
    };

    // Performs one attempt for one file: measure, choose a lane, wait for a slot and for the
    // channel's rate, prepare name and caption, then deliver. False means that this file is over;
    // an exception leaves the choice of a retry to upload_file.
    Awaitable<bool> upload_file_once(fs::path path, bool prefer_bot)
    {
        const std::string local_name = path.filename().string();
        if (stop.stop_requested())
            co_return false;
        std::int64_t size = -1;
        try {
            std::function<std::int64_t()> measure = [path] { return source_file_size(path); };
            size = co_await blocking<std::int64_t>(std::move(measure));
        } catch (const std::exception&) {
            // An unreadable file ends as "not found" with a plain false, so upload_file doesn't
            // try it again.
            size = -1;
        }
        if (size < 0) {
            log("⚠️ [ERR] file non trovato, skip " + local_name);
            co_return false;
        }
        // A task meant for a bot can still end up on the client lane here, if the file has grown
        // too large or no bot is available.
        bool use_bot = false;
        if (prefer_bot && bot_size_eligible(size))
            use_bot = co_await ensure_bot_ready();
        // The pointer is copied before the wait, so the slot released later belongs to the
        // semaphore it was taken from, even if bot_sem has changed meanwhile.
        std::shared_ptr<AsyncSemaphore> sem = use_bot ? bot_sem : client_sem;
        co_await sem->acquire();
        SemaphoreHold hold{sem};
        // The wait for the slot can be long, and a stop may have come during it.
        if (stop.stop_requested())
            co_return false;
        // Depends on the lane chosen above, since a file may have to be split into several
        // messages.
        const std::int64_t units = estimate_channel_messages(size, use_bot, tunables);
        const LineSink rate_log = [this](const std::string& l) { log(l); };
        const StopToken token = stop.token();
        // Reserved after the slot is held, so files that are merely waiting for their turn don't
        // use up the channel's allowance.
        const bool reserved = co_await rate.reserve(clock, opts.channel_id, units, local_name, token, rate_log);
        if (!reserved || stop.stop_requested())
            co_return false;

        // The name sent, and the hidden alias that carries it.
        const std::string display_name = upload_display_name(local_name);
        // upload_name and send_path change together below. path keeps pointing to the real file,
        // which the journal, the rows, the index keys and the deletion all use.
        std::string upload_name = display_name;
        fs::path send_path = path;
        fs::path alias_dir;
        std::optional<std::string> tmdb_id;
        if (opts.tmdb_radar)
            tmdb_id = extract_tmdb_id_from_name(local_name);
        // Sends the file under a name without the tmdb id, while the caption still carries it. If
        // the alias can't be made, the upload continues with the display name.
        if (opts.tmdb_sanitize_filename && tmdb_id) {
            const std::string cleaned = sanitize_tmdb_from_filename(display_name);
            if (cleaned != display_name) {
                std::function<Result<UploadAlias>()> make = [path, cleaned] { return make_upload_alias(path, cleaned); };
                Result<UploadAlias> alias = co_await blocking<Result<UploadAlias>>(std::move(make));
                if (alias.ok()) {
                    upload_name = cleaned;
                    send_path = alias->path;
                    alias_dir = alias->directory;
                    log(fmt::format("🧼 TMDB Radar: invio come '{}' mantenendo tmdb in caption.", cleaned));
                } else {
                    log(fmt::format(
                        "⚠️ Sanitizzazione nome non riuscita per {}: {}. Invio col nome originale.",
                        display_name,
                        alias.error().message));
                }
            }
        }
        // Applies only if the branch above made no alias. Here a failure ends the file, because
        // the local name cannot be sent as it is.
        if (send_path == path && display_name != local_name) {
            // Telegram gets the name in its sendable form, never the raw bytes it would refuse at every run.
            std::function<Result<UploadAlias>()> make = [path, display_name] {
                return make_upload_alias(path, display_name);
            };
            Result<UploadAlias> alias = co_await blocking<Result<UploadAlias>>(std::move(make));
            if (!alias.ok()) {
                log(fmt::format(
                    "⚠️ [ERR] nome non inviabile, skip {}: {}", display_name, alias.error().message));
                co_return false;
            }
            send_path = alias->path;
            alias_dir = alias->directory;
        }
        // The caption names the file as it is sent, while the optional path line is built from its
        // real place under the folder.
        std::string caption = "FileName: " + upload_name;
        if (opts.insert_path)
            caption += "\n" + caption_path_line(folder, path);
        if (tmdb_id)
            caption += "\ntmdb: " + *tmdb_id;
        // Tested against the name that is sent, so an alias also decides which extension is
        // compared.
        const bool save_on_db = opts.save_on_db_files &&
                                storage::index::file_matches_extensions(upload_name,
                                                                        storage::index::file_extension_of(upload_name),
                                                                        opts.save_on_db_extensions);
        if (save_on_db)
            caption = storage::index::ensure_save_on_db_caption(caption);
        // Travels on the same sink method as ordinary log text, set apart by its fixed first line.
        log("__QUIVERLY_CAPTION__\n" + caption);

        // Held until the alias is removed. The removal needs co_await, which C++ does not allow
        // inside a catch block.
        std::exception_ptr failure;
        bool result = false;
        try {
            result = co_await deliver(path, send_path, upload_name, local_name, caption, size, use_bot, save_on_db);
        } catch (...) {
            failure = std::current_exception();
        }
        // An empty alias_dir means that the real file was sent directly and there is nothing to
        // clean up.
        if (!alias_dir.empty()) {
            std::function<void()> clean = [alias_dir] { cleanup_upload_alias(alias_dir); };
            co_await blocking<void>(std::move(clean));
        }
        if (failure)
            std::rethrow_exception(failure);
        co_return result;
    }

    /// The journal, the hand-over with its fall-back, and the rows.
    Awaitable<bool> deliver(fs::path path,
                            fs::path send_path,
                            std::string upload_name,
                            std::string local_name,
                            std::string caption,
                            std::int64_t size,
                            bool use_bot,
                            bool save_on_db)
    {
        const fs::path resume_dir = multipart_resume_dir(services.data_root);
        std::function<Result<std::shared_ptr<ResumeCheckpoint>>()> build = [resume_dir, this, path, upload_name, local_name] {
            return ResumeCheckpoint::build(resume_dir, opts.channel_id, path, upload_name, local_name);
        };
        Result<std::shared_ptr<ResumeCheckpoint>> built = co_await blocking<Result<std::shared_ptr<ResumeCheckpoint>>>(std::move(build));
        std::shared_ptr<ResumeCheckpoint> checkpoint;
        // A journal that can't be opened costs only the ability to resume. All later uses test the
        // pointer, and the upload goes on.
        if (built.ok())
            checkpoint = *built;
        else
            log("⚠️ Resume multipart non disponibile: " + built.error().message);

        std::optional<std::vector<UploadRecord>> records;
        if (checkpoint)
            records = co_await journal_records(checkpoint, upload_name, caption, size);
        if (!records) {
            // The account's lane marks the send once every byte is saved, right before the message is asked
            // for: a run that never got there leaves no mark an older file of this name could match. The bot
            // lane tells nothing of the kind, so its hand-over is marked now.
            std::function<void()> mark_send;
            if (checkpoint) {
                Clock* at = &clock;
                // Shared by the copies of mark_send, so only the first call writes the mark. If a
                // bot hand-over falls back to the client lane, the earlier start time is kept, and
                // a later channel search also covers what the bot may have posted.
                auto marked = std::make_shared<std::atomic<bool>>(false);
                mark_send = [checkpoint, upload_name, size, at, marked] {
                    if (!marked->exchange(true))
                        checkpoint->mark_pending(0, PendingSend{upload_name, size, at->system_now(), 0});
                };
            }
            if (checkpoint && use_bot) {
                std::function<void()> mark = mark_send;
                co_await blocking<void>(std::move(mark));
            }
            std::exception_ptr failure;
            std::vector<UploadRecord> got;
            std::shared_ptr<UploadLane> lane;
            if (use_bot) {
                const std::lock_guard lock(mutex);
                lane = bot_lane;
            }
            // The lane can be gone by now, since a slot and the rate window were awaited after it
            // was checked. The client lane takes the file in that case.
            if (!lane) {
                use_bot = false;
                lane = ensure_main_ready();
            }
            // Only the client lane receives the checkpoint to continue a partly sent file; the bot
            // lane starts from the beginning.
            std::shared_ptr<MultipartResumeState> lane_state;
            if (!use_bot)
                lane_state = checkpoint;
            try {
                // The bot hand-over was already marked above, so it receives no callback.
                std::function<void()> before_send = use_bot ? std::function<void()>() : mark_send;
                auto task =
                    hand_over(lane, send_path, caption, upload_name, lane_state, std::move(before_send));
                got = co_await std::move(task);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                const std::string reason = exception_text(failure);
                log(fmt::format("🟥 Upload annullato/errore: {} ({})", upload_name, reason));
                // A failure during a stop is the expected result of the cancel. It ends quietly
                // instead of starting the fallback.
                if (stop.stop_requested())
                    co_return false;
                // A client lane failure has no other lane to turn to, so upload_file gets it and
                // may restart the lane.
                if (!use_bot)
                    std::rethrow_exception(failure);
                // Depends on the wording of the bot lane's error. If that text changes, the
                // waiting time no longer starts and later files keep trying the lane.
                if (reason.find("Nessun bot") != std::string::npos)
                    mark_bot_unavailable();
                log(fmt::format("↩️ Fallback client principale per {}: corsia bot non riuscita.", upload_name));
                // The bot slot stays held while the file waits for the account's lane.
                co_await client_sem->acquire();
                // Keeps the fallback within the single client slot, and releases it at the end of
                // this block.
                SemaphoreHold client_hold{client_sem};
                failure = nullptr;
                // Now the client lane does the work, so it may use the checkpoint that was
                // withheld from the bot lane.
                lane_state = checkpoint;
                try {
                    std::shared_ptr<UploadLane> main = ensure_main_ready();
                    auto task = hand_over(main, send_path, caption, upload_name, lane_state, mark_send);
                    got = co_await std::move(task);
                } catch (...) {
                    failure = std::current_exception();
                }
                if (failure) {
                    log(fmt::format("🟥 Upload annullato/errore: {} ({})", upload_name, exception_text(failure)));
                    if (stop.stop_requested())
                        co_return false;
                    std::rethrow_exception(failure);
                }
            }
            // Without a record there is nothing to write to the database, so the file counts as
            // not completed although the lane raised no error.
            if (got.empty()) {
                log(fmt::format("⚠️ Telegram non ha restituito messaggi validi per {}.", upload_name));
                co_return false;
            }
            // One record can still be a part: for "film.mkv", a stored name "film.mkv.001" begins
            // with "film.mkv." and counts as split, while "film.mkv" itself does not.
            const bool split = got.size() > 1 || (got.front().db_name && got.front().db_name->rfind(upload_name + ".", 0) == 0);
            // Puts the message in the journal before the rows are attempted. If the database write
            // fails, the next run finds it there and only the rows have to be repeated.
            if (!split && checkpoint) {
                const UploadRecord first = got.front();
                std::function<void()> keep = [checkpoint, first] { checkpoint->record_message(first); };
                co_await blocking<void>(std::move(keep));
            }
            records = std::move(got);
        }
        co_return co_await finalize(path, upload_name, local_name, caption, size, save_on_db, std::move(*records), checkpoint);
    }

    // Writes the rows for messages that are already in the channel, then clears the journal, and
    // only afterwards touches the local file. records must not be empty; both sources in deliver
    // ensure that.
    Awaitable<bool> finalize(fs::path path,
                             std::string upload_name,
                             std::string local_name,
                             std::string caption,
                             std::int64_t size,
                             bool save_on_db,
                             std::vector<UploadRecord> records,
                             std::shared_ptr<ResumeCheckpoint> checkpoint)
    {
        // The same test as in deliver, repeated because these records may come straight from the
        // journal.
        const bool multipart = records.size() > 1 || (records.front().db_name && records.front().db_name->rfind(upload_name + ".", 0) == 0);
        if (!multipart) {
            try {
                // Records found in the journal caused no transfer and so no progress; this brings
                // the display to the full size for them as well.
                sink.progress_update(upload_name, size, size);
            } catch (...) {
            }
        } else {
            log(fmt::format("🧷 Registro multipart nel DB: {} parti.", records.size()));
        }
        {
            const std::lock_guard lock(mutex);
            finalizing = true;
        }
        UploadRowsRequest request;
        request.local_path = path;
        request.upload_name = upload_name;
        request.local_name = local_name;
        request.base_caption = caption;
        request.records = records;
        request.multipart = multipart;
        // Saving on the database is offered for single messages only; a split file gets a warning
        // instead.
        request.save_on_db = save_on_db && !multipart;
        // Gives the real local path to records that came without one.
        for (auto& r : request.records)
            if (r.path.empty())
                r.path = path.string();
        if (multipart && save_on_db)
            log("⚠️ Salva nel DB saltato per multipart: " + upload_name);
        if (!multipart && !tunables.sha256_background && !records.front().sha) {
            // Without the background thread the row carries the hash from the start.
            std::function<Result<std::string>()> hash = [path] { return calc_sha256(path); };
            const Result<std::string> sha = co_await blocking<Result<std::string>>(std::move(hash));
            // A failed hash does not stop the registration; the row is then written without it.
            if (sha.ok())
                request.sha256 = *sha;
        }
        std::function<Result<void>()> write = [this, request] {
            return index.record_rows(request, [this](const std::string& l) { log(l); });
        };
        Result<void> written = co_await blocking<Result<void>>(std::move(write));
        {
            // Cleared before the result is examined, so the error path below leaves no stale flag
            // behind.
            const std::lock_guard lock(mutex);
            finalizing = false;
        }
        if (!written.ok()) {
            // The messages stay in the journal: the next run records them without sending them again.
            log(fmt::format("🟥 Registrazione DB fallita per {}: {}", upload_name, written.error().message));
            // Leaves before the journal cleanup and the deletion, so both the stored messages and
            // the local file survive a failed write.
            throw std::runtime_error("registrazione DB fallita: " + written.error().message);
        }
        // Allowed only now: once the rows exist, the index shows the file as uploaded and the
        // journal is no longer needed to prevent a second send.
        if (checkpoint) {
            std::function<void()> clean = [checkpoint] { checkpoint->cleanup(); };
            co_await blocking<void>(std::move(clean));
        }
        // A file that is to be deleted gets no background hash, because the hash thread would find
        // it gone.
        if (opts.delete_after_upload) {
            std::function<void()> remove = [this, path, upload_name] { delete_local(path, upload_name); };
            co_await blocking<void>(std::move(remove));
        } else if (!multipart && tunables.sha256_background) {
            // Queued after the rows are written, since the hash thread updates an existing row by
            // this message id.
            schedule_sha256(path, records.front().id);
        }
        try {
            sink.file_uploaded(upload_name);
        } catch (...) {
        }
        // Added by hand because the index in memory is not read again during the run.
        // uploaded_in_run also serves the case where the index is still loading.
        for (const auto& key : index.keys_for(path)) {
            uploaded_in_run.insert(key);
            if (uploaded_index)
                uploaded_index->insert(key);
        }
        if (uploaded_index) {
            const std::lock_guard lock(mutex);
            // Builds a whole new set instead of changing the shared one, which the count thread
            // may be searching at this moment.
            shared_index = std::make_shared<const std::set<UploadedKey>>(*uploaded_index);
        }
        co_return true;
    }

    // Uses the overloads that report through an error code, so a failed deletion is logged and
    // does not turn a finished upload into a failed one.
    void delete_local(const fs::path& path, const std::string& name)
    {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) {
            log("⚠️ File locale già assente, non elimino: " + name);
            return;
        }
        if (fs::remove(path, ec) && !ec)
            log("🧹 Eliminato file locale dopo upload: " + name);
        else
            log(fmt::format("⚠️ Upload riuscito, ma eliminazione locale fallita per {}: {}", name, ec.message()));
    }

    /// Deletes a file the walk found recorded, only when an exact copy of it is in the index. Blocking.
    void delete_if_exact_copy(const fs::path& path)
    {
        // Starts as false, so a check that throws keeps the file.
        bool exact = false;
        try {
            exact = index.exact_copy_recorded(path);
        } catch (const std::exception& e) {
            logger()->debug("verifica copia esatta fallita per {}: {}", path.string(), e.what());
        }
        if (exact)
            delete_local(path, path.filename().string());
        else
            log("ℹ️ Già registrato ma non come copia identica, non elimino: " + path.filename().string());
    }

    // Sleeps in pieces of at most half a second so that a cancel is noticed soon: 1.2 seconds
    // become 500, 500 and 200 ms. A stop raises UploadCanceled instead of returning early.
    Awaitable<void> sleep_steps(double seconds)
    {
        const auto deadline = clock.steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(seconds));
        while (clock.steady_now() < deadline) {
            if (stop.stop_requested())
                throw UploadCanceled();
            const auto left = deadline - clock.steady_now();
            co_await clock.sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(500)));
        }
    }

    // Replaces the client lane after a lost connection. Other uploads waiting on the same lane
    // fail with UploadBackendRestart, which upload_file recognises and answers with a new attempt.
    Awaitable<void> restart_main_lane(std::string context, double wait_for)
    {
        std::shared_ptr<UploadLane> old;
        {
            const std::lock_guard lock(mutex);
            // Moving the pointer out leaves main_lane empty, so a concurrent caller of
            // ensure_main_ready builds a new lane instead of receiving the one being closed.
            old = std::move(main_lane);
        }
        if (old) {
            old->cancel(true, std::make_exception_ptr(UploadBackendRestart("Backend Telegram riavviato durante " + context)));
            // Joined on the runner, because a wait of up to 12 seconds here would stop the whole
            // loop.
            std::function<void()> join = [old] { (void)old->join(std::chrono::seconds(12)); };
            co_await blocking<void>(std::move(join));
        }
        co_await sleep_steps(wait_for);
        (void)ensure_main_ready();
        log("🔁 Backend upload riavviato, riprendo da " + context + ".");
    }

    // Repeats upload_file_once up to queue_file_retries times in all, the first attempt included.
    // Only exceptions lead to another attempt. A shared lane restart waits and tries again, a lost
    // connection restarts the lane first, and other errors end the file.
    Awaitable<bool> upload_file(fs::path path, bool prefer_bot)
    {
        const std::string name = path.filename().string();
        const int max = static_cast<int>(std::max<std::int64_t>(1, tunables.queue_file_retries));
        for (int attempt = 1; attempt <= max; ++attempt) {
            if (stop.stop_requested())
                co_return false;
            std::exception_ptr failure;
            bool result = false;
            try {
                result = co_await upload_file_once(path, prefer_bot);
            } catch (...) {
                failure = std::current_exception();
            }
            // False is a final answer as well, for example for a missing file, and is not retried.
            if (!failure)
                co_return result;
            if (stop.stop_requested())
                std::rethrow_exception(failure);
            bool restart = false;
            bool recoverable = false;
            std::string type, reason;
            try {
                std::rethrow_exception(failure);
            } catch (const UploadLaneNotStarted&) {
                throw; // the run ends on it: no file can go while the lane cannot start
            } catch (const UploadBackendRestart& e) {
                restart = true;
                reason = e.what();
            } catch (const std::exception& e) {
                // A cancel can look like a broken connection, so its text is excluded before the
                // error is called recoverable.
                recoverable = is_recoverable_telegram_error(e) && !is_canceled_text(e.what());
                type = error_class_name(e);
                reason = safe_reason(&e);
            } catch (...) {
                reason = "errore sconosciuto";
            }
            if (restart) {
                if (attempt == max) {
                    log(fmt::format("🟥 Backend Telegram riavviato troppe volte durante {}.", name));
                    co_return false;
                }
                // The pause grows with the attempts: a retry_sleep of 8 gives 8, 16, 24 and then
                // 30 seconds, where this cap applies.
                const double secs = std::min<double>(static_cast<double>(tunables.retry_sleep * attempt), 30.0);
                log(fmt::format("🔁 {} riprogrammato dopo riavvio backend condiviso · tentativo {}/{} tra {:.0f}s.",
                                name, attempt + 1, max, secs));
                co_await sleep_steps(secs);
            } else if (!recoverable || attempt == max) {
                // Also reached by a recoverable error on the last attempt. The sink is told that
                // the file is over, and the queue continues with the next one.
                log(fmt::format("🟥 Upload non recuperabile per {}: {}", name, reason));
                try {
                    sink.upload_canceled(name);
                } catch (...) {
                }
                co_return false;
            } else {
                // Same growth with a cap of 45 seconds; the wait takes place inside
                // restart_main_lane, between the old lane and the new one.
                const double secs = std::min<double>(static_cast<double>(tunables.retry_sleep * attempt), 45.0);
                log(fmt::format("🔁 Ripresa automatica upload: {} · backend Telegram disconnesso ({}) · tentativo {}/{} tra "
                                "{:.0f}s.",
                                name, type, attempt + 1, max, secs));
                co_await restart_main_lane(name, secs);
                // The file may have been registered although its connection was lost, so the index
                // is asked again before another send.
                std::function<bool()> test = [this, path] { return is_uploaded_now(path, false); };
                const bool now_recorded = co_await blocking<bool>(std::move(test));
                if (now_recorded) {
                    log(fmt::format("✅ {} risulta già registrato nel DB dopo la riconnessione.", name));
                    if (opts.delete_after_upload) {
                        // Goes through the exact-copy test, because this attempt did not confirm
                        // by itself that the recorded file is the same one.
                        std::function<void()> remove = [this, path] { delete_if_exact_copy(path); };
                        co_await blocking<void>(std::move(remove));
                    }
                    co_return true;
                }
            }
        }
        co_return false;
    }

    // ---- scheduling -----------------------------------------------------------------------------
    Awaitable<void> task_body(std::shared_ptr<State> self, std::shared_ptr<UploadTaskState> task)
    {
        // Nothing awaits this coroutine, so an exception has to be stored in the task, or nobody
        // would see it.
        try {
            task->result = co_await upload_file(task->path, task->bot);
        } catch (...) {
            task->error = std::current_exception();
        }
        // Comes after result and error, and before the wake-up, because the woken scheduler looks
        // for this flag.
        task->done = true;
        wake->set();
        (void)self;
    }

    // Puts the task in its slot before the coroutine is spawned, so the limits count it from the
    // first moment. For the client lane the caller must have checked that client_task is empty, or
    // the running task would be lost from view.
    void start_task(const fs::path& path, const std::string& name, bool bot)
    {
        auto task = std::make_shared<UploadTaskState>();
        task->path = fs::path(get_long_path(path.string()));
        task->name = name;
        task->bot = bot;
        if (bot)
            bot_tasks.push_back(task);
        else
            client_task = task;
        asio::co_spawn(*executor, task_body(shared_from_this(), task), asio::detached);
    }

    // Drops the outdated bot lane only when no bot task is running. It builds nothing itself;
    // ensure_bot_ready does that for the next bot file.
    void refresh_bot_backend_if_idle()
    {
        if (!bot_refresh_pending || !bot_tasks.empty())
            return;
        bot_refresh_pending = false;
        std::shared_ptr<UploadLane> old;
        {
            const std::lock_guard lock(mutex);
            old = std::move(bot_lane);
        }
        if (old) {
            old->cancel(false, nullptr);
            (void)old->join(std::chrono::seconds(2));
        }
    }

    // Books a finished task in the counters, except after a stop, when late results are left out
    // of the totals. A client lane that could not start ends the whole run instead of counting as
    // one failed file.
    void handle_finished(const std::shared_ptr<UploadTaskState>& task)
    {
        if (stop.stop_requested())
            return;
        const std::string lane = task->bot ? "bot" : "client";
        if (task->error && !task->bot && lane_fatal.empty()) {
            try {
                std::rethrow_exception(task->error);
            } catch (const UploadLaneNotStarted& e) {
                // The account's lane cannot reach the channel: no file after this one could go either.
                lane_fatal = e.what();
                // Quiet, because the run reports lane_fatal as its own error and the user did not
                // ask for a cancel.
                cancel_now(true);
                return;
            } catch (...) {
            }
        }
        if (task->error) {
            log(fmt::format("⚠️ Errore upload {} su {}: {}", lane, task->name, exception_text(task->error)));
            task->result = false;
        }
        if (task->result) {
            ++uploaded;
            // Publishes the new value to the count thread.
            uploads_done.store(uploaded);
            emit_counts(true);
            log(fmt::format("✅ Caricato ({}): {}", lane, task->name));
        } else {
            ++failed;
            emit_counts(true);
            log(fmt::format("⚠️ Non completato ({}): {}", lane, task->name));
        }
    }

    void reap_finished()
    {
        for (auto it = bot_tasks.begin(); it != bot_tasks.end();) {
            if ((*it)->done) {
                auto task = *it;
                // Removed before it is booked, so its slot is already free when the scheduler next
                // compares the list with the limit.
                it = bot_tasks.erase(it);
                handle_finished(task);
            } else {
                ++it;
            }
        }
        if (client_task && client_task->done) {
            auto task = std::move(client_task);
            client_task.reset();
            handle_finished(task);
        }
    }

    [[nodiscard]] bool any_running() const { return client_task || !bot_tasks.empty(); }

    /// Books finished tasks, then waits for one more to finish (or all of them).
    Awaitable<void> finish_upload_tasks(bool wait_all)
    {
        reap_finished();
        while (any_running()) {
            // Nothing suspends between the last reap and this clear, so no task can finish
            // unnoticed in between. Clearing after a suspension could lose a wake-up.
            wake->clear();
            const std::size_t before = bot_tasks.size() + (client_task ? 1 : 0);
            co_await wake->wait();
            poll_setup_tasks();
            reap_finished();
            // The event is also set by set-up jobs and cancels. Comparing the counts tells whether
            // a task has really finished; if not, the loop waits again.
            const std::size_t after = bot_tasks.size() + (client_task ? 1 : 0);
            if (!wait_all && after < before)
                break;
            // A caller that wants one free slot gives up on a stop, whereas one that waits for all
            // stays until the last task is done.
            if (!wait_all && stop.stop_requested())
                break;
        }
    }

    void fill_lanes()
    {
        // Finished tasks are booked first to free their slots. Then waiting bot files fill the bot
        // slots, the client takes its own queue, and only a client that is still idle may help
        // with the bot queue.
        reap_finished();
        while (!stop.stop_requested() && !bot_queue.empty() && bot_ready &&
               static_cast<int>(bot_tasks.size()) < active_bot_limit) {
            auto entry = bot_queue.front();
            bot_queue.pop_front();
            refresh_bot_backend_if_idle();
            start_task(entry.first, entry.second, true);
        }
        if (!stop.stop_requested() && !client_task && !client_queue.empty()) {
            auto entry = client_queue.front();
            client_queue.pop_front();
            start_task(entry.first, entry.second, false);
        }
        // client_task can be empty here only if the client's own queue had nothing to offer, so
        // its files keep precedence over bot files.
        if (!stop.stop_requested() && !client_task && !bot_queue.empty() &&
            allow_client_spillover_from_bot_queue(static_cast<std::int64_t>(bot_queue.size()), bot_ready, active_bot_limit)) {
            auto entry = bot_queue.front();
            bot_queue.pop_front();
            start_task(entry.first, entry.second, false);
        }
    }

    // Starts the file if its lane has a free slot, and otherwise queues it. Files already queued
    // are served first by fill_lanes, so a new one takes only what they leave.
    Awaitable<void> schedule_upload(fs::path full, std::string name, bool can_use_bot)
    {
        if (stop.stop_requested())
            co_return;
        fill_lanes();
        // A limit below 1 would make the waits below endless, as an empty queue would already
        // count as full.
        const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(1, tunables.scanner_queue_limit));
        if (can_use_bot && static_cast<int>(bot_tasks.size()) < active_bot_limit) {
            refresh_bot_backend_if_idle();
            start_task(full, name, true);
        } else if (!can_use_bot && !client_task) {
            start_task(full, name, false);
        } else if (!can_use_bot) {
            // Slows the walk down to the speed of the uploads: it goes on only after a task has
            // finished and made room in the queue. Without this, a large folder would be queued in
            // full.
            while (client_queue.size() >= limit && !stop.stop_requested()) {
                co_await finish_upload_tasks(false);
                fill_lanes();
            }
            client_queue.emplace_back(full, name);
        } else {
            // The same brake for the bot queue, which can also shrink when the client takes over
            // some of its files.
            while (bot_queue.size() >= limit && !stop.stop_requested()) {
                co_await finish_upload_tasks(false);
                fill_lanes();
            }
            bot_queue.emplace_back(full, name);
            if (bot_queue.size() == 1)
                log(fmt::format("📚 Buffer bot pronto: mantengo fino a {} bot alimentati con coda max {} file.",
                                active_bot_limit,
                                tunables.scanner_queue_limit));
        }
    }

    // ---- the run --------------------------------------------------------------------------------
    Awaitable<void> start_of_run()
    {
        client_sem = std::make_shared<AsyncSemaphore>(1);
        // A first size from the options; announce_mixed replaces it when the number of usable bots
        // is known.
        bot_sem = std::make_shared<AsyncSemaphore>(static_cast<std::size_t>(opts.bot_parallel_limit));
        uploaded_index.reset();
        uploaded_in_run.clear();
        auto self = shared_from_this();
        if (opts.fast_scan) {
            log("⚡ Fast Scan leggero: indice DB in background; l'upload parte appena trova il primo file valido.");
            // The flag goes up before the job is spawned and comes down only when its result has
            // been applied.
            index_running = true;
            spawn_setup(index_task(self));
        }
        if (tunables.adaptive) {
            log("🎚️ Scheduler adattivo: benchmark sorgente in background.");
            profile_running = true;
            spawn_setup(profile_task(self));
        } else {
            log(fmt::format("🎚️ Scheduler adattivo disattivato: bot {}, chunk bot {}, chunk client {}.",
                            tunables.bot_max_parallel,
                            tunables.bot_part_blocks,
                            tunables.client_part_blocks));
        }
        log("🔍 Scansione cartella: " + folder.string());
        std::vector<Json> records;
        if (opts.bot_multi_upload && tunables.bot_lane && services.bot_lane)
            records = co_await load_bot_records(false);
        // With bots switched off, records stays empty, which leads to no valid bots, a limit of
        // zero and an upload through the client alone.
        valid_records = valid_upload_bot_records(records);
        const int candidates = static_cast<int>(records.size() - valid_records.size());
        bot_parallel_limit = opts.bot_parallel_limit;
        recompute_active_limit();
        bot_ready = active_bot_limit > 0;
        // Candidates are tried only if they can help: with a limit of 4 and 2 valid bots, one
        // candidate starts the check, while 4 valid bots make it pointless.
        const bool check = !records.empty() && candidates > 0 &&
                           static_cast<int>(valid_records.size()) < bot_parallel_limit && services.promote_candidate;
        if (check) {
            capacity_running = true;
            spawn_setup(capacity_task(self, records, bot_parallel_limit));
            if (bot_ready)
                log(fmt::format("🤖 {} bot upload validi disponibili subito; verifico {} candidati in background.",
                                valid_records.size(),
                                candidates));
            else
                log("🤖 Verifica bot upload in background; se nessun bot diventa pronto uso il client principale.");
        }
        if (!valid_records.empty()) {
            log(fmt::format("🤖 Upload bot abilitabile: {} bot validi{}; 1 client + fino a {} bot; {}.",
                            valid_records.size(),
                            candidates > 0 ? fmt::format(" + {} candidati configurati", candidates) : std::string(),
                            std::min(adaptive_start_parallel, active_bot_limit),
                            scope_text()));
        }
        if (!opts.bot_multi_upload)
            log("ℹ️ Multiupload con bot disattivato: upload solo con client principale.");
        else if (records.empty())
            log("ℹ️ Nessun bot associato a questo canale: upload con client principale.");
        else if (valid_records.empty() && !check)
            log("ℹ️ Nessun bot valido associato a questo canale: upload con client principale.");
        mixed = bot_ready;
        if (mixed)
            announce_mixed();
    }

    // Fetches one directory entry at a time on the runner, so uploads start while the scan is
    // still going. A problem with one file is logged and the walk goes on; a stop or the end of
    // the tree ends it.
    Awaitable<void> walk()
    {
        const auto began = clock.steady_now();
        auto walker = std::make_shared<UploadTreeWalk>(folder, stop.token(), opts.delete_after_upload);
        for (;;) {
            // The job holds the walker through a shared pointer and is awaited before the next one
            // is made, so two steps never touch it at once.
            std::function<std::optional<UploadWalkEntry>()> step = [walker] { return walker->next(); };
            std::optional<UploadWalkEntry> entry = co_await blocking<std::optional<UploadWalkEntry>>(std::move(step));
            if (!entry)
                break;
            if (stop.stop_requested()) {
                log("🛑 Scan interrotta su richiesta");
                break;
            }
            poll_setup_tasks();
            if (!entry->file) {
                const std::string rel =
                    entry->directory == folder ? std::string(".") : entry->directory.lexically_relative(folder).generic_string();
                log("🔍 " + rel + " · scansione streaming");
            } else if (stop.stop_requested()) {
                log("🛑 Interrotto prima del file corrente");
                break;
            } else if (!name_passes(*entry->file)) {
                ++skipped_filter;
            } else {
                const fs::path full = (entry->directory / *entry->file).lexically_normal();
                const std::string name = *entry->file;
                // Applied again right before the lookup, so that an index that has just arrived is
                // used for this file.
                poll_setup_tasks();
                std::function<bool()> test = [this, full] { return is_uploaded_now(full, true); };
                bool recorded = false;
                std::string test_error;
                try {
                    recorded = co_await blocking<bool>(std::move(test));
                } catch (const std::exception& e) {
                    test_error = e.what();
                }
                if (!test_error.empty()) {
                    // Such a file is neither uploaded nor added to any counter.
                    log(fmt::format("⚠️ Errore su {}: {}", name, test_error));
                } else if (recorded) {
                    ++skipped_db;
                    // A recorded name does not prove that the content is the same, so the file is
                    // deleted only after the exact-copy test.
                    if (opts.delete_after_upload) {
                        std::function<void()> remove = [this, full] { delete_if_exact_copy(full); };
                        co_await blocking<void>(std::move(remove));
                    }
                } else if (stop.stop_requested()) {
                    break;
                } else {
                    // Counted before it is scheduled, so the totals include files still waiting in
                    // a queue.
                    ++found;
                    emit_counts(false);
                    if (found == 1)
                        log(fmt::format("⏱️ Primo file valido trovato e schedulato dopo {:.2f}s.",
                                        std::chrono::duration<double>(clock.steady_now() - began).count()));
                    log("📤 In coda: " + name);
                    std::string failure;
                    try {
                        // Can wait for a long time when the queue is full, and the scan stands
                        // still meanwhile.
                        co_await place_file(full, name);
                    } catch (const std::exception& e) {
                        failure = e.what();
                    }
                    if (!failure.empty()) {
                        if (stop.stop_requested()) {
                            log("🛑 Stop richiesto (errore ignorato) su " + name);
                            break;
                        }
                        log(fmt::format("⚠️ Errore su {}: {}", name, failure));
                    }
                }
            }
        }
    }

    // Chooses the lane by size, waiting once for the bot check if that could make a difference.
    // The choice is provisional, because upload_file_once measures the file again when its turn
    // comes.
    Awaitable<void> place_file(fs::path full, std::string name)
    {
        std::function<std::int64_t()> measure = [full] { return source_file_size(full); };
        std::int64_t size = -1;
        try {
            size = co_await blocking<std::int64_t>(std::move(measure));
        } catch (const std::exception&) {
            size = -1;
        }
        const bool fits = size >= 0 && size <= tunables.bot_file_max();
        co_await wait_for_bot_setup_if_needed(name, fits && opts.bot_multi_upload);
        bool can_use_bot = bot_ready && fits && bot_size_eligible(size);
        // The run may have had bots and lost its records since then. They are read once more
        // before the file is assigned.
        if (can_use_bot && valid_records.empty()) {
            std::vector<Json> records = co_await load_bot_records(true);
            can_use_bot = !valid_upload_bot_records(records).empty();
        }
        co_await schedule_upload(full, name, can_use_bot);
        // The count starts only after the first file has been scheduled, so it doesn't delay that
        // file.
        start_count_thread();
        fill_lanes();
    }

    // Empties the queues after the walk. New set-up results are applied on each pass, so bots that
    // become ready late can still help with what is left.
    Awaitable<void> drain()
    {
        while ((!bot_queue.empty() || !client_queue.empty() || any_running()) && !stop.stop_requested()) {
            poll_setup_tasks();
            fill_lanes();
            if (any_running())
                co_await finish_upload_tasks(false);
        }
        // After a stop the queued files are left alone, but running tasks must end, because they
        // still use the lanes and the State.
        if (any_running())
            co_await finish_upload_tasks(true);
    }

    // Called before the lanes are closed, as the jobs write into the State and signal wake. The
    // count, not the wake-up, decides when to leave the loop.
    Awaitable<void> wait_setup_tasks()
    {
        while (setup_running > 0) {
            wake->clear();
            co_await wake->wait();
        }
        poll_setup_tasks();
    }

    // Set-up, walk, drain and the last set-up results, in that order. A stopped run returns before
    // the final report, so the sink hears neither a complete scan nor an empty folder.
    Awaitable<void> main_run()
    {
        co_await start_of_run();
        emit_counts(true);
        co_await walk();
        co_await drain();
        poll_setup_tasks();
        co_await wait_setup_tasks();
        if (stop.stop_requested())
            co_return;
        emit_counts(true, true);
        if (found == 0) {
            log(fmt::format("✅ Nessun file nuovo. Saltati: DB {}, filtro {}.", skipped_db, skipped_filter));
            try {
                sink.no_files_to_upload();
            } catch (...) {
            }
        } else {
            log(fmt::format("{}: {}/{} file caricati · falliti {} · saltati DB {}, filtro {}.",
                            failed ? "⚠️ Upload terminato con errori" : "✅ Upload terminato",
                            uploaded,
                            found,
                            failed,
                            skipped_db,
                            skipped_filter));
        }
    }

    // Takes both lanes out under the mutex, then cancels and joins them on the runner, since a
    // join on the loop thread would block the coroutines it depends on.
    Awaitable<void> close_lanes()
    {
        std::shared_ptr<UploadLane> main, bots;
        {
            const std::lock_guard lock(mutex);
            main = std::move(main_lane);
            bots = std::move(bot_lane);
        }
        std::function<void()> close = [main, bots] {
            for (const auto& lane : {main, bots}) {
                if (!lane)
                    continue;
                lane->cancel(false, nullptr);
                (void)lane->join(kLaneJoin);
            }
        };
        co_await blocking<void>(std::move(close));
    }

    // Can be called from another thread than the loop. It raises the stop flag first, then takes a
    // snapshot under the mutex and acts on it after unlocking. The quiet form is for a run that
    // ends on its own error.
    void cancel_now(bool quiet = false)
    {
        stop.request_stop();
        paused.store(false);
        std::vector<std::shared_ptr<UploadCompletion>> futures;
        std::string current;
        std::shared_ptr<UploadLane> main, bots;
        std::optional<asio::any_io_executor> ex;
        bool writing = false;
        {
            const std::lock_guard lock(mutex);
            for (const auto& [fut, name] : in_flight) {
                futures.push_back(fut);
                // Overwritten in each round, so with several uploads under way only the last one
                // visited is reported.
                current = name;
            }
            main = main_lane;
            bots = bot_lane;
            ex = executor;
            writing = finalizing;
        }
        if (writing && !quiet)
            log("🧷 Upload già completato su Telegram: finisco il salvataggio DB prima dello stop.");
        // Done outside the mutex, because forget_future takes the same one once the waiting
        // coroutine goes on. The futures are failed before the lanes are cancelled, so the waiters
        // receive the cancel text.
        for (const auto& fut : futures)
            fut->set_error(std::make_exception_ptr(std::runtime_error(kCanceledByUser)));
        if (!current.empty() && !quiet) {
            try {
                sink.upload_canceled(current);
            } catch (...) {
            }
        }
        for (const auto& lane : {main, bots}) {
            if (lane) {
                try {
                    lane->cancel(true, nullptr);
                } catch (...) {
                }
            }
        }
        if (ex) {
            std::weak_ptr<State> weak = weak_from_this();
            // The event belongs to the loop thread, so the signal is posted to its executor
            // instead of being given from here. The weak pointer turns it into nothing if the run
            // is gone by then.
            asio::post(*ex, [weak] {
                if (auto self = weak.lock(); self && self->wake)
                    self->wake->set();
            });
        }
        if (!quiet)
            log("🛑 Cancel richiesto: stop completo del worker");
    }
};

UploadRun::UploadRun(UploadRunOptions options, UploadRunServices services, UploadEventSink& sink)
    : m(std::make_shared<State>(std::move(options), std::move(services), sink))
{}

// run() keeps its own pointer to the State, so a run still under way does not lose it when this
// object goes.
UploadRun::~UploadRun() = default;

// Prepares the database, runs the upload and then closes everything on one common path. Errors
// don't leave this method: they end up in the summary and in the sink's error event.
Awaitable<UploadRunSummary> UploadRun::run()
{
    auto self = m;
    {
        const std::lock_guard lock(self->mutex);
        // Stored under the mutex because cancel() may read it from another thread.
        self->executor = co_await asio::this_coro::executor;
    }
    // Must exist before any task is spawned, since tasks and set-up jobs signal it when they
    // finish.
    self->wake = std::make_unique<AsyncEvent>();
    UploadRunSummary summary;
    std::string fatal;
    try {
        if (!self->services.runner || !self->services.main_lane)
            throw std::runtime_error("servizi di upload incompleti");
        const fs::path db = self->services.db_path;
        // Creates the tables before the index is prepared on them. If the first step fails, the
        // second is not tried.
        std::function<Result<void>()> schema = [db, self] {
            auto ready = storage::index::ensure_upload_schema(db);
            return ready.ok() ? self->index.prepare() : ready;
        };
        const Result<void> ready = co_await self->blocking<Result<void>>(std::move(schema));
        if (!ready.ok())
            throw std::runtime_error(ready.error().message);
        co_await self->main_run();
        if (!self->lane_fatal.empty())
            fatal = self->lane_fatal; // already "<kind>: <cause>"
        else
            self->log(self->stop.stop_requested() ? "🟥 [MAIN] fermato su richiesta utente"
                                                  : "✅ [MAIN] completed");
    } catch (const std::exception& e) {
        fatal = error_class_text(e);
    }
    if (!fatal.empty()) {
        summary.fatal = true;
        logger()->error("Crash in UploadWorker: {}", fatal);
        try {
            self->sink.error_occurred("❌ Fatal: " + fatal);
        } catch (...) {
        }
        // Nothing waits for a lane any more.
        self->cancel_now(true);
        // Lanes may be closed only when no task uses them any more. The cancel above has failed
        // their futures, so this wait comes to an end.
        co_await self->finish_upload_tasks(true);
        co_await self->wait_setup_tasks();
    }
    // Read before the next line, which raises the flag for every run so that the count thread ends
    // as well. After a fatal error it is already true because of the cancel.
    summary.stopped = self->stop.stop_requested();
    self->stop.request_stop();
    co_await self->close_lanes();
    {
        const std::lock_guard lock(self->hash_mutex);
        // Only closes the queue. The hash thread finishes what is left in it, and the State's
        // destructor joins it.
        self->hash_closed = true;
    }
    self->hash_cv.notify_all();
    summary.found = self->found;
    summary.uploaded = self->uploaded;
    summary.failed = self->failed;
    summary.skipped_db = self->skipped_db;
    summary.skipped_filter = self->skipped_filter;
    co_return summary;
}

// Acts on the client lane only. The flag is set before the lane is read, so a client lane created
// later starts paused too.
void UploadRun::pause()
{
    m->paused.store(true);
    std::shared_ptr<UploadLane> lane;
    {
        const std::lock_guard lock(m->mutex);
        lane = m->main_lane;
    }
    if (lane)
        lane->pause();
    m->log("⏸️ Upload in pausa");
}

void UploadRun::resume()
{
    // Cleared first, so that a lane built from now on starts running.
    m->paused.store(false);
    std::shared_ptr<UploadLane> lane;
    {
        const std::lock_guard lock(m->mutex);
        lane = m->main_lane;
    }
    if (lane)
        lane->resume();
    m->log("▶️ Riprendo upload");
}

// Returns without waiting for the uploads to end. run() does the cleanup and completes when it is
// done.
void UploadRun::cancel()
{
    m->cancel_now();
}

std::optional<fs::path> UploadRun::last_uploaded_path() const
{
    return m->index.last_uploaded_path();
}

} // namespace qv::transfers::upload
