#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "channels/scan/scan_rules.h"
#include "channels/scan/scan_store.h"
#include "mtproto/client.h"

// The scan of one Telegram channel (or of Saved Messages) into the index, below a folder the user chose.
// Fast: only the messages newer than the newest one indexed. Accurate: the whole history, skipping what is
// already indexed as active, with a summary. A scan runs on the account's loop; every index step runs on
// the blocking runner (the worker pool), never on the loop.
namespace qv::channels {

struct ScanRequest
{
    std::string channel;            // as typed: a username or link, "-100<id>", or a Saved Messages alias
    std::string destination_folder; // "" or "0000000000": the root
    bool accurate = false;
    bool use_caption_paths = true;
    bool save_on_db_files = false;
    nlohmann::json translations; // the failure texts are read from its top level
};

/// What a scan tells as it goes. Exactly one of the last three ends every scan. Called on the loop.
struct ScanEvents
{
    /// Fast: (id of the message just read, newest id at the start); accurate: (messages read, total).
    std::function<void(std::int64_t current, std::int64_t total)> progress_update;
    std::function<void(int percent, const std::string& message)> post_scan_update;
    /// Fast: the channel text; accurate: the summary.
    std::function<void(const std::string& text)> scan_completed;
    std::function<void(const std::string& text)> scan_cancelled;
    std::function<void(const std::string& text)> error;
};

/// Pause and stop requests, from any thread; the scan reads them at its checkpoints.
class ScanControl
{
public:
    void request_pause() { m_paused.store(true); }

    void request_resume() { m_paused.store(false); }

    /// Also clears a pause.
    void request_stop()
    {
        m_stopped.store(true);
        m_paused.store(false);
    }

    [[nodiscard]] bool paused() const { return m_paused.load(); }

    [[nodiscard]] bool stop_requested() const { return m_stopped.load(); }

private:
    std::atomic<bool> m_paused{false}, m_stopped{false};
};

enum class ScanEnd
{
    completed,
    cancelled,
    error,
};

struct ScanOutcome
{
    ScanEnd end = ScanEnd::error;
    std::string text; // what the final event carried
    ScanStats stats;  // figures of both modes (the summary is the accurate mode's)
};

/// What a scan runs with; each must outlive it.
struct ScanServices
{
    std::shared_ptr<mtproto::Client> client; // connected, on the loop the scan runs on
    std::shared_ptr<ScanStore> store;
    BlockingRunner* runner = nullptr;
    Clock* clock = nullptr;
};

/// "me" for a Saved Messages alias, else the text trimmed: the text the events carry.
[[nodiscard]] std::string scan_channel_text(std::string_view typed);

/// The whole scan. Never throws: every failure ends it with `error`. Each end (completed, cancelled, error)
/// first recounts the folders the scan changed; only a completed one refreshes the channel count cache.
mtproto::Task<ScanOutcome> scan_channel(ScanServices services,
                                        ScanRequest request,
                                        ScanEvents events,
                                        std::shared_ptr<ScanControl> control);

} // namespace qv::channels
