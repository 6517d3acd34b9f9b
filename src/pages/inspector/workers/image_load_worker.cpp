/*
 * Fills the gap between a picture label's source text and a ready image: run() takes the sources
 * one by one, resolves each to a local path, decodes it near its label's size and emits it with
 * the batch's generation. The inputs are const members set before the thread starts, so the atomic
 * cancel flag is the one value that changes while both threads use the worker.
 */
#include "pages/inspector/workers/image_load_worker.h"

#include <algorithm>

#include <QImageReader>

#include "base/http/http_client.h"
#include "media/inspector/image_preview.h"
#include "storage/media/media_settings.h"

namespace qv::pages::inspector {

namespace {

/// The media settings' image cache folder, read once per run (its default when the file cannot be read).
std::filesystem::path image_cache_dir(const storage::media::MediaDb& media)
{
    // Three layers, weakest first: this folder under the media root, then the entry in the default
    // settings, then the stored setting. A stored but empty value counts as unset.
    std::string fallback = (media.root() / "media_cache" / "images").string();
    for (const auto& [key, value] : storage::media::DEFAULT_SETTINGS(media))
        if (key == "image_cache_dir")
            fallback = value;
    auto configured = storage::media::get_setting(media, "image_cache_dir", fallback);
    return configured.ok() && !configured.value().empty() ? configured.value() : fallback;
}

} // namespace

ImageLoadWorker::ImageLoadWorker(int generation,
                                 Sources sources,
                                 QHash<QString, QSize> decode_targets,
                                 QObject* parent)
    : ImageLoadWorker(
          storage::media::MediaDb(), generation, std::move(sources), std::move(decode_targets), parent)
{}

ImageLoadWorker::ImageLoadWorker(storage::media::MediaDb media,
                                 int generation,
                                 Sources sources,
                                 QHash<QString, QSize> decode_targets,
                                 QObject* parent)
    : QThread(parent)
    , m_media(std::move(media))
    , m_generation(generation)
    , m_sources(std::move(sources))
    , m_targets(std::move(decode_targets))
{}

ImageLoadWorker::~ImageLoadWorker()
{
    // The flag must be set before wait(); otherwise destruction would block until the rest of the
    // batch was loaded.
    cancel();
    wait();
}

void ImageLoadWorker::cancel()
{
    m_cancelled.store(true);
}

QSize ImageLoadWorker::decode_target(QSize label_size, QSize minimum)
{
    // A label of 0x0 with a minimum of 120x200 gives 160x200.
    const int width = label_size.width() > 0 ? label_size.width() : minimum.width();
    const int height = label_size.height() > 0 ? label_size.height() : minimum.height();
    return {std::max({width, 160, minimum.width()}), std::max({height, 160, minimum.height()})};
}

QImage ImageLoadWorker::decode_image(const QString& path, QSize target)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    if (target.isValid() && !target.isEmpty()) {
        QSize stored = reader.size();
        // Orientation tags that turn the picture a quarter swap the sides the reader reports.
        if (reader.transformation() & QImageIOHandler::TransformationRotate90)
            stored.transpose();
        const QSize twice = target * 2;
        // With a target of 160x240, a stored 2000x3000 picture is decoded at 320x480.
        if (stored.isValid() && (stored.width() > twice.width() || stored.height() > twice.height())) {
            QSize scaled = stored.scaled(twice, Qt::KeepAspectRatioByExpanding);
            if (reader.transformation() & QImageIOHandler::TransformationRotate90)
                scaled.transpose();
            // The scaled size applies before the orientation is, hence the swap back above.
            reader.setScaledSize(scaled);
        }
    }
    return reader.read();
}

void ImageLoadWorker::run()
{
    const auto cache_dir = image_cache_dir(m_media);
    http::ClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(30000);
    http::HttpClient client(options); // a client of its own: loads overlap across workers
    const auto cancelled = [this] {
        return m_cancelled.load();
    };
    for (const auto& [token, source] : m_sources) {
        if (cancelled())
            return;
        const auto path =
            media::inspector::resolve_image_source(client, source.toStdString(), cache_dir, cancelled);
        if (!path || cancelled())
            continue;
        const QString local = QString::fromStdString(*path);
        // A token without an entry yields an invalid size, so its image is decoded whole.
        const QImage image = decode_image(local, m_targets.value(token));
        if (cancelled())
            return;
        // A file that resolves but cannot be decoded is still reported, with a null image.
        Q_EMIT loaded(m_generation, token + QLatin1Char('\n') + local, image);
    }
}

} // namespace qv::pages::inspector
