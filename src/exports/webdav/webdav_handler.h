#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "exports/vfs/fs_revision.h"
#include "exports/vfs/listing_cache.h"
#include "exports/vfs/share_tree.h"
#include "exports/webdav/dav_access.h"
#include "exports/webdav/webdav_config.h"
#include "streaming/http/request.h"

namespace qv {
class BlockingRunner;
class BoundedRunner;
class Clock;
} // namespace qv

namespace qv::streaming {
class StreamEventPort;
class StreamSide;

namespace admission {
class AdmissionDesk;
}
} // namespace qv::streaming

namespace qv::exports::webdav {

class DavReader;

inline constexpr std::string_view kShareAllow = "OPTIONS, PROPFIND, GET, HEAD";
inline constexpr std::string_view kCollectionAllow = "OPTIONS, PROPFIND";

/// What the share runs on.
struct WebDavServices
{
    BlockingRunner* runner = nullptr;               // index reads and password checks (the worker pool)
    std::function<WebDavConfig()> config;           // empty: get_webdav_config()
    std::function<std::filesystem::path()> db_path; // empty: the index of the settings
    std::function<nlohmann::json()> settings;       // the FUSE keys of the clean-up rule; empty: get_config()
    std::filesystem::path data_root;                // where plugin/server/webdav lies; empty: the process's
    Clock* clock = nullptr;                         // empty: the system clock
    std::size_t listing_jobs = 2;                   // listings read at once
    /// How long the settings and the index path read for one request serve the next ones.
    std::chrono::milliseconds settings_kept{2000};
    /// File bytes: the stream side (empty: reads answer "Streamer Telegram non pronto"), the admission
    /// shared with the stream routes (empty: one of its own) and where stream cards go (empty: nowhere).
    std::shared_ptr<streaming::StreamSide> side;
    std::shared_ptr<streaming::admission::AdmissionDesk> admission;
    std::function<std::shared_ptr<streaming::StreamEventPort>()> events;
};

/// The read-only WebDAV share under /webdav: its order of checks (switch, access, method), OPTIONS,
/// PROPFIND from the cached listings, and the refusals of every write. One share serves every server
/// thread of a process, so its caches outlive a server restart.
/// Thread-safe: requests may be handled on any loop; blocking work goes to the runner.
class WebDavShare final
{
public:
    explicit WebDavShare(WebDavServices services);
    ~WebDavShare();
    WebDavShare(const WebDavShare&) = delete;
    WebDavShare& operator=(const WebDavShare&) = delete;

    /// Every method on /webdav and below.
    [[nodiscard]] boost::asio::awaitable<streaming::http::Response> handle(streaming::http::Request& request);
    /// The route's judgement of a head before its body is read (RouteOptions::admit_body): the share is on
    /// and the access check passed. Its decision goes to handle() in Request::prepared.
    [[nodiscard]] boost::asio::awaitable<bool> admit_body(streaming::http::Request& request);

    [[nodiscard]] WebDavConfig config() const;

    /// The byte path of file reads (the share's GET and the FUSE bridge).
    [[nodiscard]] DavReader& reader() { return *m_reader; }

    /// The settings as a request reads them (kept for a short while; read off the loop).
    [[nodiscard]] boost::asio::awaitable<WebDavConfig> current_config();
    /// plugin/server/fuse/bridge.token of the data root.
    [[nodiscard]] std::filesystem::path bridge_token_file() const;
    [[nodiscard]] std::filesystem::path db_path() const;
    /// plugin/server/webdav/dir_cache.bin of the data root.
    [[nodiscard]] std::filesystem::path cache_file() const;

    /// The start of a server run with the share on (blocking): revision tracking installed, the kept
    /// listings loaded when the persistent cache is on and still matches.
    void start();
    /// The end of such a run (blocking): the listings saved when the persistent cache is on.
    void clean_up();
    /// With the share off (blocking): revision tracking removed unless a FUSE mount process lives.
    void release_tracking();

    /// The node of a share path (percent-encoded below /webdav), as a client sees it; none when no
    /// such node exists. Blocking. For tools (qvctl webdav tree).
    [[nodiscard]] Result<std::optional<vfs::Resolved>> lookup_now(std::string_view encoded_path,
                                                                  bool with_children);

    /// What one request works with: the settings and the index path, read together.
    struct Snapshot
    {
        WebDavConfig config;
        std::filesystem::path db_path;
    };

private:
    [[nodiscard]] Snapshot read_snapshot() const;
    [[nodiscard]] boost::asio::awaitable<Snapshot> snapshot();
    [[nodiscard]] static vfs::TreeSettings tree_settings(const Snapshot& snapshot);
    [[nodiscard]] boost::asio::awaitable<Result<std::optional<vfs::Resolved>>>
    lookup(vfs::TreeSettings settings, std::vector<std::string> components, bool with_children);
    [[nodiscard]] boost::asio::awaitable<streaming::http::Response>
    propfind(streaming::http::Request& request, const Snapshot& snapshot, const vfs::SharePath& path);
    [[nodiscard]] boost::asio::awaitable<streaming::http::Response>
    get_or_head(streaming::http::Request& request, const Snapshot& snapshot, const vfs::SharePath& path);
    [[nodiscard]] bool fuse_mount_alive() const;
    /// Installs revision tracking once per run for a share switched on after the server started (its
    /// start hook only runs for a share on at the start); off the loop, on the runner.
    boost::asio::awaitable<void> ensure_tracking(std::filesystem::path db);
    [[nodiscard]] std::filesystem::path data_root() const;

    WebDavServices m_services;
    std::unique_ptr<BoundedRunner> m_listing_jobs;
    vfs::ListingCache m_cache;
    vfs::RevisionWatch m_revisions;
    vfs::ShareTree m_tree;
    std::unique_ptr<DavAccess> m_access;
    std::unique_ptr<DavReader> m_reader;

    std::atomic<bool> m_tracking{false}; // installed in this run (start, or the first request)
    std::mutex m_mutex;
    std::optional<Snapshot> m_snapshot;
    std::chrono::steady_clock::time_point m_snapshot_at;
};

} // namespace qv::exports::webdav
