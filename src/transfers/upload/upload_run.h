#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/awaitable_fwd.h"
#include "base/stop_token.h"
#include "storage/index/identifier_keys.h"

namespace qv {
class BlockingRunner;
class Clock;
} // namespace qv
namespace qv::storage::index {
struct UploadPathRecord;
}

// One run of a watched folder into its channel: the streaming walk with its skip rules and the
// already-uploaded test, the per-run lane state (the account's lane and the bot lanes, their semaphores,
// bounded queues and spill-over, the background set-up tasks), the channel rate window, the upload of each
// file with its retries, caption, hand-over and fall-back, the upload journal, the index rows, the
// background hash and the local deletion. It runs on the account's event loop; blocking work goes to the
// runner. Pause, resume and cancel may be called from any thread.
namespace qv::transfers::upload {

struct UploadJob;
struct UploadTunables;
struct UploadSourceProfile;
class ChannelRateWindow;

/// The options of a watched folder, as an `upload_path` row gives them.
struct UploadRunOptions
{
    std::filesystem::path folder;
    std::string channel_id;
    std::string channel_name; // one more folder form for the already-uploaded test when set
    bool streamable = true;
    bool insert_path = true;
    bool tmdb_radar = false;
    bool tmdb_sanitize_filename = false;
    bool delete_after_upload = false;
    std::vector<std::string> skip_extensions;
    std::vector<std::string> include_extensions;
    bool exclude_mode = false;
    std::vector<std::string> forward_channels;
    bool fast_scan = true;
    bool bot_multi_upload = true;
    int bot_parallel_limit = 3;
    bool save_on_db_files = false;
    std::vector<std::string> save_on_db_extensions;

    [[nodiscard]] static UploadRunOptions from_record(const storage::index::UploadPathRecord& record);
};

/// Where a run reports; every call may come from the run's loop or from a lane's thread.
class UploadEventSink
{
public:
    virtual ~UploadEventSink() = default;
    virtual void progress_update(const std::string& name, std::int64_t sent, std::int64_t total) = 0;
    virtual void file_uploaded(const std::string& name) = 0;
    virtual void counts_update(int found, int uploaded, bool scan_complete) = 0;
    virtual void no_files_to_upload() = 0;
    virtual void error_occurred(const std::string& text) = 0;
    virtual void log_update(const std::string& line) = 0;
    virtual void upload_canceled(const std::string& name) = 0;
};

/// A lane as the run drives it: the account's SyncUploader or a BotUploadBackend (or a test's fake).
/// Thread: every call from any thread but the lane's own.
class UploadLane
{
public:
    virtual ~UploadLane() = default;
    virtual void start() = 0;
    [[nodiscard]] virtual bool is_alive() const = 0;
    [[nodiscard]] virtual bool is_cancelled() const = 0;
    virtual void enqueue(UploadJob job) = 0;
    virtual void cancel(bool disconnect_client, std::exception_ptr reason) = 0;
    virtual bool join(std::chrono::milliseconds timeout) = 0;
    virtual void pause() {}
    virtual void resume() {}
    virtual void update_scheduler_limits(std::optional<int> /*max_parallel*/,
                                         std::optional<int> /*start_parallel*/,
                                         std::optional<int> /*part_blocks*/)
    {}
};

/// What a lane is built with.
struct LaneSetup
{
    std::string channel_id;
    std::function<void(const std::string&)> log;
    std::function<void(const std::string& name, std::int64_t sent, std::int64_t total)> progress;
    std::optional<int> part_blocks, upload_workers, max_parallel, start_parallel;
    std::vector<nlohmann::json> bot_records; // bot lanes only: the valid records
};
using LaneFactory = std::function<std::unique_ptr<UploadLane>(const LaneSetup&)>;

/// A send that may have landed before its answer was recorded.
struct LandedLookup
{
    std::string channel_id;
    std::string file_name;
    std::int64_t size = 0;
    std::string caption;
    std::chrono::system_clock::time_point since;
};
struct LandedMessage
{
    std::int64_t id = 0;
    std::int64_t size = 0;
};

struct CandidatePromotion
{
    bool ok = false;
    std::string message;
};

struct UploadRunServices
{
    Clock* clock = nullptr;           // none: the system clock
    BlockingRunner* runner = nullptr; // files and database.db; must outlive the run
    const UploadTunables* tunables = nullptr;
    std::filesystem::path db_path;
    std::filesystem::path data_root; // upload_resume/ lives there
    storage::index::IdentifierKeys keys;
    ChannelRateWindow* rate_window = nullptr; // none: the process's
    LaneFactory main_lane;
    LaneFactory bot_lane; // none: no bot lane
    /// The channel's upload bot records (blocking); none: no bot lane.
    std::function<std::vector<nlohmann::json>()> bot_records;
    /// Reads the channel as the account (blocking); none: a pending send is sent again.
    std::function<std::optional<LandedMessage>(const LandedLookup&)> landed;
    /// Makes one configured candidate bot (a record holding its token) an admin of the destination channel,
    /// on the run's loop; none: no candidate is promoted.
    std::function<Awaitable<CandidatePromotion>(nlohmann::json record)> promote_candidate;
    /// The source probe (blocking); none: probe_upload_source.
    std::function<UploadSourceProfile(const StopToken&)> probe;
};

struct UploadRunSummary
{
    int found = 0;
    int uploaded = 0;
    int failed = 0;
    int skipped_db = 0;
    int skipped_filter = 0;
    bool stopped = false; // cancelled, or ended by a fatal error: no summary was given
    bool fatal = false;
};

class UploadRun
{
public:
    UploadRun(UploadRunOptions options, UploadRunServices services, UploadEventSink& sink);
    ~UploadRun(); // waits for the queued background hashes
    UploadRun(const UploadRun&) = delete;
    UploadRun& operator=(const UploadRun&) = delete;

    /// The whole run, on the account's loop: a fatal error goes to error_occurred ("❌ Fatal: ...").
    Awaitable<UploadRunSummary> run();

    /// Holds the account's lane at its next progress step; the bot lanes keep sending.
    void pause();
    void resume();
    /// Stops the whole run: no new file, every waiting upload failed with "Canceled by user", the lanes
    /// cancelled; rows already being written still commit.
    void cancel();

    /// The local path of the newest file recorded below the watched folder, or none. Blocking.
    [[nodiscard]] std::optional<std::filesystem::path> last_uploaded_path() const;

    struct State;

private:
    std::shared_ptr<State> m;
};

} // namespace qv::transfers::upload
