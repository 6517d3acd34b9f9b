#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "mtproto/client.h"
#include "storage/index/file_rows.h"
#include "storage/media/images.h"
#include "storage/media/media_db.h"

namespace qv {
class BlockingRunner;
class Clock;
} // namespace qv

namespace qv::transfers::upload {
class SyncUploader;
class UploadCompletion;
struct UploadTunables;
} // namespace qv::transfers::upload

// The cover upload: a library's pending images (posters, backdrops) sent as documents into the channel of
// their media through the main-account upload lane, each with a files row whose caption ties it to its
// item. An image already in the drive, or already sent for another item from the same source, points at
// that message instead of being sent again.
namespace qv::media::writeback {

inline constexpr std::int64_t BATCH_SIZE = 500;
/// Images fetched from an address stop here (the HTTP client's too_large).
inline constexpr std::size_t kMaxCoverDownloadBytes = 50u * 1024 * 1024;

/// The value (else the fallback) with every run of characters other than letters, digits, "_", white
/// space, ".", "(", ")" and "-" made "_", trimmed, white space runs made one blank, cut to 120 characters;
/// the fallback when nothing but dots is left.
[[nodiscard]] std::string safe_name(std::string_view value, std::string_view fallback = "cover");

/// The item's display path relative to the root folder: "Cartella Radice / Film / Matrix" -> "Film/Matrix".
[[nodiscard]] std::string caption_path(std::string_view value);

/// An item's channel as the peer to send to: the "-100" form of a bare or "-100" channel id (read with the
/// identifier cipher first). "Canale Telegram mancante per la copertina." for an empty id, "Canale
/// Telegram non valido per la copertina: <id>" for anything that is not a channel.
[[nodiscard]] Result<std::int64_t> normalize_telegram_entity(std::string_view channel_id,
                                                             const crypto::Fernet* cipher = nullptr);

/// The caption block of a cover: FileName, Path, Quiverly-Media, Media-Type, Media-Item, Source-Message.
/// Line breaks and control characters of the values become blanks, so no value adds a line.
[[nodiscard]] std::string cover_caption(std::string_view file_name,
                                        const storage::media::PendingImage& row,
                                        std::string_view source_message);

/// Where the lanes come from: the user account's string session on the factory's clients.
struct CoverSyncSetup
{
    CoverSyncSetup(storage::media::MediaDb media_db, storage::index::FileRowStore index_db)
        : media(std::move(media_db))
        , index(std::move(index_db))
    {}

    storage::media::MediaDb media;
    storage::index::FileRowStore index;
    std::shared_ptr<mtproto::ClientFactory> factory;
    std::string session_string;
    mtproto::ClientOptions client_options;
    Clock* clock = nullptr;           // the lanes' and the waits' time; none: the system clock
    BlockingRunner* runner = nullptr; // the lanes' file work; must outlive the job
    const transfers::upload::UploadTunables* tunables = nullptr;
    std::optional<std::vector<std::string>> clock_check_urls;
    /// The image cache; none: the media setting image_cache_dir.
    std::optional<std::filesystem::path> cache_dir;
    std::chrono::milliseconds send_timeout{300000};
    /// How long a lane cancelled after a time-out has to say whether the file went after all.
    std::chrono::milliseconds confirm_timeout{30000};
};

struct CoverSyncResult
{
    bool ok = false;
    std::string message;
    nlohmann::json counts = nlohmann::json::object();
};

/// One run over a library's pending images. Thread: run() and the single-image steps on one thread of
/// their own (they block on files, the network and the lanes); cancel, pause and resume from any thread.
class CoverSync final
{
public:
    CoverSync(std::int64_t library_id, CoverSyncSetup setup);
    ~CoverSync(); // the lanes stopped
    CoverSync(const CoverSync&) = delete;
    CoverSync& operator=(const CoverSync&) = delete;

    /// (0..100, text); called on run()'s thread, and with the lanes' lines from theirs.
    std::function<void(int, const std::string&)> on_progress;

    void cancel();
    void pause();
    void resume();
    [[nodiscard]] bool is_paused() const { return m_paused.load(); }

    [[nodiscard]] CoverSyncResult run();

    /// The file to upload for the row: its local file (copied under the desired name) or its address
    /// fetched into the cache.
    [[nodiscard]] Result<std::filesystem::path> download_image(const storage::media::PendingImage& row,
                                                               const std::filesystem::path& cache_dir);
    /// Sends the file as the row's cover and writes its files row; the new message id.
    [[nodiscard]] Result<std::int64_t> send_cover(const storage::media::PendingImage& row,
                                                  const std::filesystem::path& local_path);
    /// True when the (stored) pair names an active files row.
    [[nodiscard]] bool main_file_exists(std::string_view channel_id, std::string_view message_id) const;
    /// Cancels every lane with its client disconnected, waits at most 3 s for each, forgets them.
    void stop_sync_uploaders();

    [[nodiscard]] std::filesystem::path cache_dir() const;

private:
    struct Reuse;
    [[nodiscard]] std::shared_ptr<transfers::upload::SyncUploader> lane_for(std::int64_t peer);
    void forget_lane(std::int64_t peer);
    [[nodiscard]] Result<std::int64_t> insert_cover_row(const storage::media::PendingImage& row,
                                                        const std::filesystem::path& local_path,
                                                        std::int64_t message_id,
                                                        std::int64_t size);
    /// Waits on the outcome by the setup's clock; false when the bound passed first.
    bool wait_done(const transfers::upload::UploadCompletion& outcome, std::chrono::milliseconds bound) const;
    void progress(int value, const std::string& text);

    const std::int64_t m_library_id;
    CoverSyncSetup m_setup;
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_paused{false};
    mutable std::mutex m_lanes_mutex;
    std::map<std::int64_t, std::shared_ptr<transfers::upload::SyncUploader>> m_lanes;
    /// Lanes cancelled during the run (a time-out, a dead thread): ended with the others at the end, so the
    /// run never waits on one while it goes on.
    std::vector<std::shared_ptr<transfers::upload::SyncUploader>> m_retired;
};

} // namespace qv::media::writeback
