#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/index/file_rows.h"
#include "storage/media/media_db.h"

namespace mtproto {
class Client;
}

namespace qv {
class Clock;
class Loop;
} // namespace qv

namespace qv::identities::scheduler {
class AsyncBotRuntime;
}

// Caption write-back: the queued caption tasks of a library (storage/media/caption_tasks.h) written into
// their Telegram messages by the user account, one message at a time at a rate the user may change while
// the job runs, with the index's caption kept equal to Telegram's.
namespace qv::media::writeback {

inline constexpr int DEFAULT_MSG_PER_MINUTE = 60;
inline constexpr int MIN_MSG_PER_MINUTE = 1;
inline constexpr int MAX_MSG_PER_MINUTE = 300;
inline constexpr std::size_t CAPTION_MAX_LEN = 1024;

/// None or 0: the default; otherwise held within MIN..MAX.
[[nodiscard]] int clamp_msg_per_minute(std::optional<std::int64_t> value);
/// The same for a typed value: unreadable text counts as none.
[[nodiscard]] int clamp_msg_per_minute(std::string_view value);

struct CaptionWithLine
{
    std::string caption;
    bool changed = false;
};

/// Every line whose first non-blank text is the label (any case) followed by optional blanks and a colon
/// becomes "<label>: <value>"; without one the line is appended. Unchanged when the result equals the
/// trimmed caption; a result past CAPTION_MAX_LEN code points is an error
/// "caption troppo lunga dopo aggiunta '<line>': <length>/1024".
[[nodiscard]] Result<CaptionWithLine> caption_with_line(std::string_view current,
                                                        std::string_view label,
                                                        std::string_view value);

/// A flood wait's seconds: the error's own (a flood_wait Error), else the first number after "flood" in
/// its text (any case), else 0.
[[nodiscard]] std::int64_t flood_wait_seconds(const Error& error);

/// What one run needs. The client and the loop are the user account's; every Telegram call runs on that
/// loop, bounded by `call_timeout`.
struct CaptionBackfillSetup
{
    CaptionBackfillSetup(storage::media::MediaDb media_db,
                         storage::index::FileRowStore index_db,
                         std::shared_ptr<mtproto::Client> account,
                         std::shared_ptr<Loop> account_loop)
        : media(std::move(media_db))
        , index(std::move(index_db))
        , client(std::move(account))
        , loop(std::move(account_loop))
    {}

    storage::media::MediaDb media;
    storage::index::FileRowStore index;
    std::shared_ptr<mtproto::Client> client;
    std::shared_ptr<Loop> loop;
    /// The advisory lease of each edit; none: the edits take none.
    std::shared_ptr<identities::scheduler::AsyncBotRuntime> scheduler;
    /// The waits' time; none: the system clock.
    Clock* clock = nullptr;
    /// One step of a wait (at most 250 ms); none: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds call_timeout{30000};
};

struct CaptionBackfillResult
{
    bool ok = false;
    std::string message;
};

/// One run of the caption tasks of a type ("caption_tmdb", "caption_skip") and library. Thread: run() on
/// one thread of its own (it blocks on the account's loop and on the media database); the rate, pause and
/// stop calls from any thread. A job is used for one run.
class CaptionBackfill final
{
public:
    CaptionBackfill(std::string task_type,
                    std::int64_t library_id,
                    CaptionBackfillSetup setup,
                    std::optional<std::int64_t> msg_per_minute = std::nullopt);
    ~CaptionBackfill();
    CaptionBackfill(const CaptionBackfill&) = delete;
    CaptionBackfill& operator=(const CaptionBackfill&) = delete;

    /// Log lines and progress records (task_type, library_id, processed, changed, skipped, failed, pending,
    /// msg_per_minute, and total in the run loop's), called on the caller's thread of each event. Set
    /// before run().
    std::function<void(const std::string&)> on_log;
    std::function<void(const nlohmann::json&)> on_progress;

    /// Clamps, stores, logs and reports the rate (with the counters last reported: no database work on the
    /// caller's thread); the next pause between messages uses it.
    int set_msg_per_minute(std::optional<std::int64_t> value);
    [[nodiscard]] int msg_per_minute() const;

    void request_pause() { m_paused.store(true); }
    void request_resume() { m_paused.store(false); }
    void request_stop();
    [[nodiscard]] bool is_paused() const { return m_paused.load(); }

    [[nodiscard]] CaptionBackfillResult run();

private:
    struct Outcome;
    struct Counters
    {
        std::int64_t processed = 0, changed = 0, skipped = 0, failed = 0;
    };
    /// The last counters and queue length reported, for a record made on another thread without the database.
    struct Shown
    {
        std::atomic<std::int64_t> processed{0}, changed{0}, skipped{0}, failed{0}, pending{0};
    };

    [[nodiscard]] Result<nlohmann::json> process_task(const nlohmann::json& payload);
    [[nodiscard]] Result<void> take_task(std::int64_t task_id, nlohmann::json payload, Counters& counters, bool& rate_wait);
    void emit_progress(const Counters& counters, std::optional<std::int64_t> total);
    void emit_record(std::optional<std::int64_t> total);
    /// Waits while paused, reporting every 0.25 s; false when stopped.
    bool wait_while_paused(const Counters& counters);
    /// Sleeps until `span` has passed or a stop, honouring a pause; false when stopped.
    bool interruptible_wait(std::chrono::milliseconds span, const Counters& counters);
    void step_sleep(std::chrono::milliseconds step);
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;
    void log(const std::string& line);

    const std::string m_task_type;
    const std::int64_t m_library_id;
    CaptionBackfillSetup m_setup;
    mutable std::recursive_mutex m_rate_mutex;
    int m_msg_per_minute;
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_stop{false};
    Shown m_shown;
};

} // namespace qv::media::writeback
