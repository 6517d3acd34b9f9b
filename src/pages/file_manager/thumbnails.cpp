/*
 * Supplies the icons of a file listing and runs the background fetch that fills in missing
 * thumbnails. Settings are read by a free function, handed to set_settings, and decide which
 * folder thumbnail_icon looks in; when a step of that lookup fails, the row gets its type icon
 * instead. A fetch goes from start_thumbnail_future through a starter function to the account's
 * loop, and its reports come back through the relay. A non-empty m_cancel means a fetch is
 * running, while m_generation tells its end from the late end of one already given up.
 */
#include "pages/file_manager/thumbnails.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <QFile>
#include <QImage>
#include <QPixmap>

#include "base/blocking_runner.h"
#include "base/ids.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/text/ascii.h"
#include "base/worker_pool.h"
#include "channels/thumbnails/thumbnail_downloader.h"
#include "storage/cache_dirs.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"
#include "ui/gui_relay.h"
#include "ui/icon_helpers.h"

namespace qv::pages::file_manager {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    return log::get("file_manager_tab");
}

constexpr std::array<const char*, 16> kThumbExtensions{".bmp",
                                                       ".gif",
                                                       ".jpg",
                                                       ".png",
                                                       ".jpeg",
                                                       ".webp",
                                                       ".avi",
                                                       ".flv",
                                                       ".m4v",
                                                       ".mkv",
                                                       ".mov",
                                                       ".mp4",
                                                       ".mpg",
                                                       ".wmv",
                                                       ".mpeg",
                                                       ".webm"};

// Lower-cased suffix with its dot, used both as a cache key and for the extension test: "Clip.MKV"
// gives ".mkv". A name without a dot, or with its only dot in front such as ".mp4", gives an empty
// string.
QString extension_key(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot <= 0 ? QString() : name.mid(dot).toLower();
}

// An unreadable time becomes 0 instead of an exception, so a file that vanishes between lookup and
// stat cannot break drawing. The value only serves to tell versions of a file apart and is on the
// file clock, not necessarily Unix time.
std::int64_t modified_ns(const fs::path& path)
{
    std::error_code ec;
    const auto when = fs::last_write_time(path, ec);
    if (ec)
        return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

} // namespace

// At most one of the two folders is filled. With the global cache on, a failure to get its folder
// leaves both empty and lookups are off; the phones' folder is not tried as a substitute.
ThumbnailSettings read_thumbnail_settings()
{
    ThumbnailSettings out;
    const nlohmann::json config = storage::settings::get_config();
    out.global_cache = config.is_object() && config.contains("IMAGE_CACHE_ENABLED") &&
                       storage::settings::switch_value(config["IMAGE_CACHE_ENABLED"], false);
    out.keys = storage::index::IdentifierKeys::of(config);
    if (out.global_cache) {
        auto dir = storage::get_cache_dir();
        if (dir.ok())
            out.cache_dir = *dir;
    } else if (auto phones = storage::get_smartphone_thumbnail_cache_dir(); phones.ok()) {
        out.smartphone_cache_dir = *phones;
    }
    return out;
}

// Both identifiers must decode to whole numbers after trimming; if either does not, the pair
// counts as having no thumbnail.
fs::path find_cached_thumbnail(const fs::path& cache_dir,
                               const std::string& message_id,
                               const std::string& channel_id,
                               const storage::index::IdentifierKeys& keys)
{
    if (cache_dir.empty())
        return {};
    const auto m = parse_int64(text::trim_ascii(storage::index::plain_identifier(keys, message_id)));
    const auto c = parse_int64(text::trim_ascii(storage::index::plain_identifier(keys, channel_id)));
    if (!m || !c)
        return {};
    return storage::find_existing_thumb(cache_dir, *m, *c);
}

bool has_thumbnail_extension(const QString& file_name)
{
    const QString ext = extension_key(file_name);
    for (const char* known : kThumbExtensions)
        if (ext == QLatin1String(known))
            return true;
    return false;
}

// The returned starter holds the account and the pool by value, so it can be kept and called more
// than once. Each call builds its own signal and runner, which makes fetches independently
// cancellable.
ThumbnailFetchStarter account_fetch_starter(ui::CurrentAccount account, std::shared_ptr<WorkerPool> pool)
{
    return [account, pool](FetchProgress progress, std::function<void(FetchOutcome)> finished) {
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        auto runner = std::make_shared<WorkerPoolRunner>(*pool);
        // The lambda captures nothing and takes all it needs as parameters, because a coroutine
        // copies its parameters into its frame while captures would die with the lambda object.
        // The runner is built on a plain reference to the pool, so the frame holds both until the
        // download has ended.
        auto batch =
            [](std::shared_ptr<mtproto::Client> client,
               FetchProgress report,
               std::shared_ptr<WorkerPoolRunner> held,
               std::shared_ptr<WorkerPool> keep) -> boost::asio::awaitable<channels::ThumbnailResult> {
            channels::ThumbnailServices services;
            services.runner = held.get();
            (void)keep;
            co_return co_await channels::download_missing_thumbnails(
                std::move(client), {}, std::move(report), services);
        };
        const auto executor = account.loop->executor();
        boost::asio::co_spawn(executor,
                              batch(account.client, std::move(progress), runner, pool),
                              boost::asio::bind_cancellation_slot(
                                  signal->slot(),
                                  [finished = std::move(finished), signal](std::exception_ptr failed,
                                                                           channels::ThumbnailResult result) {
                                      // The kind starts as failed, so the branch for other
                                      // exceptions needs to set only the text. An abort reported
                                      // by Asio is the one error told apart, as cancelled.
                                      FetchOutcome outcome;
                                      if (!failed) {
                                          outcome.kind = FetchOutcome::Kind::done;
                                          // A negative count is raised to 0, since the page shows
                                          // this number as both progress and total.
                                          outcome.attempted = std::max<std::int64_t>(0, result.attempted);
                                      } else {
                                          try {
                                              std::rethrow_exception(failed);
                                          } catch (const boost::system::system_error& e) {
                                              outcome.kind = e.code() == boost::asio::error::operation_aborted
                                                                 ? FetchOutcome::Kind::cancelled
                                                                 : FetchOutcome::Kind::failed;
                                              outcome.error = e.what();
                                          } catch (const std::exception& e) {
                                              outcome.error = e.what();
                                          }
                                      }
                                      finished(outcome);
                                  }));
        // The signal belongs to the loop: it is emitted there.
        return std::function<void()>([executor, signal] {
            boost::asio::post(executor, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
        });
    };
}

PageThumbnails::PageThumbnails(QObject* parent)
    : QObject(parent)
    , m_relay(ui::GuiRelay::make(this))
{}

// Detaching comes before cancelling. The callbacks of a running fetch hold the relay by shared
// pointer and may outlive the page, and the generation test cannot protect a page that no longer
// exists.
PageThumbnails::~PageThumbnails()
{
    m_relay->detach();
    cancel_fetch();
}

QIcon PageThumbnails::folder_icon()
{
    if (m_folder_icon.isNull())
        m_folder_icon = ui::get_icon_for_folder();
    return m_folder_icon;
}

// One icon serves all names with the same suffix at the same size: "a.PDF" and "b.pdf" at 24 share
// an entry, made from whichever name came first. A size of 0 or less counts as 16.
QIcon PageThumbnails::file_icon(const QString& file_name, int size)
{
    const int pixels = size > 0 ? size : 16;
    const auto key = std::pair(extension_key(file_name), pixels);
    if (const auto it = m_file_icons.find(key); it != m_file_icons.end())
        return it->second;
    QIcon icon = ui::get_icon_for_file(file_name.toStdString(), QSize(pixels, pixels));
    m_file_icons.emplace(key, icon);
    return icon;
}

// The lookup runs on each call because the cache key needs the path and its time; only decoding
// and scaling are saved by a hit.
QIcon PageThumbnails::thumbnail_icon(const QString& file_name,
                                     int size,
                                     const std::string& message_id,
                                     const std::string& channel_id)
{
    // Plain rows (16 px) and small icons never touch the disk.
    const fs::path& dir =
        effective_image_cache_enabled() ? m_settings.cache_dir : m_settings.smartphone_cache_dir;
    // The cheap tests come first, so a small row, another file type or a missing folder costs no
    // lookup on the GUI thread.
    if (size <= 32 || !has_thumbnail_extension(file_name) || dir.empty())
        return file_icon(file_name, size);
    const fs::path path = find_cached_thumbnail(dir, message_id, channel_id, m_settings.keys);
    if (path.empty())
        return file_icon(file_name, size);
    // The modification time is part of the key, so a thumbnail rewritten in place is decoded again
    // instead of being served stale. Its old entry stays until the map is cleared.
    const auto key = std::tuple(path.string(), size, modified_ns(path));
    if (const auto it = m_thumbnail_icons.find(key); it != m_thumbnail_icons.end())
        return it->second;
    const QImage image(QFile::decodeName(QByteArray::fromStdString(path.string())));
    // A file that cannot be decoded is not remembered, so a later draw tries it again, for
    // instance once it is fully written.
    if (image.isNull())
        return file_icon(file_name, size);
    // The longer side becomes size and the shape is kept: 1280x720 at 128 gives 128x72.
    const QIcon icon(
        QPixmap::fromImage(image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    // The whole map is dropped when full, before the insert, so it never holds more than
    // kIconCacheLimit entries. Icons already handed out live on, because QIcon is shared by
    // reference count.
    if (m_thumbnail_icons.size() >= kIconCacheLimit)
        m_thumbnail_icons.clear();
    m_thumbnail_icons.emplace(key, icon);
    return icon;
}

// Thumbnails go because the folder and keys they were found with may have changed. Type icons do
// not depend on the settings and are kept.
void PageThumbnails::set_settings(ThumbnailSettings settings)
{
    m_settings = std::move(settings);
    m_thumbnail_icons.clear();
    ++m_settings_applied;
}

bool PageThumbnails::start_thumbnail_future(const ThumbnailFetchStarter& starter, const QString& scope)
{
    if (!starter)
        return false;
    if (m_cancel) {
        // An empty scope never displaces a running fetch; only a different, named scope does.
        if (scope.isEmpty() || scope == m_scope)
            return false;
        cancel_fetch();
    }
    // Taken after any cancel, which raises the counter too. If fetch 1 is displaced, the cancel
    // makes it 2 and the new fetch gets 3, so the late end of 1 matches nothing.
    const std::uint64_t generation = ++m_generation;
    Q_EMIT thumbnail_progress_changed(0, 0, QStringLiteral("Caricamento anteprima immagini"));
    auto relay = m_relay;
    FetchProgress progress = [relay,
                              this](std::int64_t current, std::int64_t total, const std::string& message) {
        relay->post([this, current, total, text = QString::fromStdString(message)] {
            Q_EMIT thumbnail_progress_changed(current, total, text);
        });
    };
    // The end is posted instead of handled in place, so a starter that finishes before it returns
    // still finds m_cancel set when finish runs.
    auto finished = [relay, this, generation](FetchOutcome outcome) {
        relay->post([this, generation, outcome = std::move(outcome)] { finish(generation, outcome); });
    };
    try {
        m_cancel = starter(std::move(progress), std::move(finished));
    } catch (const std::exception& e) {
        logger()->debug("Caricamento thumbnail non completato: {}", e.what());
        m_cancel = nullptr;
        return false;
    }
    // m_cancel doubles as the running flag. A starter that offers no way to cancel gets a callable
    // that does nothing, or its fetch would look idle and its end would be ignored.
    if (!m_cancel)
        m_cancel = [] {
        };
    m_scope = scope;
    return true;
}

// Gives the fetch up at once, without waiting for the loop. No progress signal is sent, now or
// when the fetch really ends.
void PageThumbnails::cancel_fetch()
{
    if (!m_cancel)
        return;
    auto cancel = std::move(m_cancel);
    // A moved-from std::function has no specified content, so it is emptied explicitly. All state
    // is idle before the request is called.
    m_cancel = nullptr;
    m_scope.clear();
    ++m_generation; // its end, when it comes, is no longer this page's fetch
    cancel();
}

// Ends whose generation is out of date are dropped here. The cancelled case is therefore reached
// only when something other than cancel_fetch stopped the fetch.
void PageThumbnails::finish(std::uint64_t generation, const FetchOutcome& outcome)
{
    if (generation != m_generation || !m_cancel)
        return;
    // Cleared before the signals below, so a slot that reacts to the end can start the next fetch.
    m_cancel = nullptr;
    m_scope.clear();
    switch (outcome.kind) {
    case FetchOutcome::Kind::done:
        // Progress equals total, so 12 attempts report 12 of 12; the count is of attempts, not of
        // thumbnails obtained.
        Q_EMIT thumbnail_progress_changed(
            outcome.attempted, outcome.attempted, QStringLiteral("Anteprime immagini pronte"));
        break;
    case FetchOutcome::Kind::cancelled:
        Q_EMIT thumbnail_progress_changed(0, 0, QStringLiteral("Anteprime immagini interrotte"));
        break;
    case FetchOutcome::Kind::failed:
        logger()->debug("Caricamento thumbnail non completato: {}", outcome.error);
        Q_EMIT thumbnail_progress_changed(0, 0, QStringLiteral("Anteprime immagini non disponibili"));
        break;
    }
}

} // namespace qv::pages::file_manager
