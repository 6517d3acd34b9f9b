#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include <QIcon>
#include <QObject>
#include <QString>

#include "storage/index/identifier_keys.h"
#include "ui/page_hooks.h"

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::ui {
class GuiRelay;
} // namespace qv::ui

// The File Manager page's icons: type icons and the folder icon made once, and for pictures and videos
// a thumbnail read from the local cache (never asked of Telegram while drawing), scaled and kept per
// path, size and modification time. Missing thumbnails are fetched in the background on the account's
// loop, one fetch per scope at a time. Thread: the GUI thread, except where a function says otherwise.
namespace qv::pages::file_manager {

/// The page's reading of the image cache settings.
struct ThumbnailSettings
{
    bool global_cache = false;       // IMAGE_CACHE_ENABLED
    std::filesystem::path cache_dir; // empty: no thumbnail lookup
    storage::index::IdentifierKeys keys;
    /// The phones' own thumbnail folder, read when the global cache is off (the phones' runs fill it).
    std::filesystem::path smartphone_cache_dir{};
};

/// The settings document, the cache folder (created) and the identifier keys. Pool thread.
[[nodiscard]] ThumbnailSettings read_thumbnail_settings();

/// The cached thumbnail of a listed pair, or empty. The listing hands over stored identifiers, while the
/// filler names its files after the decoded ones: both are decoded with `keys` first.
[[nodiscard]] std::filesystem::path find_cached_thumbnail(const std::filesystem::path& cache_dir,
                                                          const std::string& message_id,
                                                          const std::string& channel_id,
                                                          const storage::index::IdentifierKeys& keys);

/// A picture or video extension (".mkv", any case) that may have a thumbnail.
[[nodiscard]] bool has_thumbnail_extension(const QString& file_name);

/// How a fetch ended.
struct FetchOutcome
{
    enum class Kind
    {
        done,
        cancelled,
        failed,
    };
    Kind kind = Kind::failed;
    std::int64_t attempted = 0;
    std::string error;
};

using FetchProgress =
    std::function<void(std::int64_t current, std::int64_t total, const std::string& message)>;
/// Starts one fetch: `progress` and then once `finished` may be called from any thread. Returns the
/// request to cancel it (callable from any thread).
using ThumbnailFetchStarter =
    std::function<std::function<void()>(FetchProgress progress, std::function<void(FetchOutcome)> finished)>;

/// A bounded batch over the whole index on the account's loop, its blocking work on `pool`.
[[nodiscard]] ThumbnailFetchStarter account_fetch_starter(ui::CurrentAccount account,
                                                          std::shared_ptr<WorkerPool> pool);

class PageThumbnails final : public QObject
{
    Q_OBJECT

public:
    static constexpr int kIconCacheLimit = 512;
    static constexpr char kGlobalScope[] = "global";

    explicit PageThumbnails(QObject* parent = nullptr);
    ~PageThumbnails() override;

    [[nodiscard]] QIcon folder_icon();
    [[nodiscard]] QIcon file_icon(const QString& file_name, int size);
    /// The thumbnail of a file row when one is cached and the size asks for it (above 32 px), else the
    /// type icon at that size.
    [[nodiscard]] QIcon thumbnail_icon(const QString& file_name,
                                       int size,
                                       const std::string& message_id,
                                       const std::string& channel_id);

    void set_settings(ThumbnailSettings settings);

    [[nodiscard]] const ThumbnailSettings& settings() const { return m_settings; }

    /// How many times settings were applied (each redraw of the grid follows one).
    [[nodiscard]] int settings_applied() const { return m_settings_applied; }

    [[nodiscard]] bool effective_image_cache_enabled() const { return m_settings.global_cache; }

    /// Starts the fetch of `scope` unless one of the same scope runs (dropped: false); a running fetch of
    /// another scope is cancelled first. The end reaches the GUI thread before anything is forgotten.
    bool start_thumbnail_future(const ThumbnailFetchStarter& starter, const QString& scope);
    void cancel_fetch();

    [[nodiscard]] bool fetch_running() const { return m_cancel != nullptr; }

    /// The scope of the running fetch (empty when none ran yet).
    [[nodiscard]] const QString& scope() const { return m_scope; }

    void clear_icon_cache() { m_thumbnail_icons.clear(); }

    [[nodiscard]] std::size_t icon_cache_size() const { return m_thumbnail_icons.size(); }

Q_SIGNALS:
    /// A fetch's report, delivered queued to the GUI thread.
    void thumbnail_progress_changed(qint64 current, qint64 total, const QString& message);

private:
    void finish(std::uint64_t generation, const FetchOutcome& outcome);

    ThumbnailSettings m_settings;
    QIcon m_folder_icon;
    std::map<std::pair<QString, int>, QIcon> m_file_icons;
    std::map<std::tuple<std::string, int, std::int64_t>, QIcon> m_thumbnail_icons;
    std::shared_ptr<ui::GuiRelay> m_relay;
    std::function<void()> m_cancel; // the running fetch, if any
    QString m_scope;
    std::uint64_t m_generation = 0;
    int m_settings_applied = 0;
};

} // namespace qv::pages::file_manager
