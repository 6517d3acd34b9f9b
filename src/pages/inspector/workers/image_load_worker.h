#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include <QHash>
#include <QImage>
#include <QSize>
#include <QString>
#include <QThread>

#include "storage/media/media_db.h"

namespace qv::pages::inspector {

/// Turns the image sources of one batch of picture labels into local files and decoded images on its own
/// thread: TMDB addresses are fetched at preview width into the inspector's cache folder (each once, also
/// across restarts), local paths are taken when they name a file. Each image is decoded at the size its
/// token asks for, so the labels only scale and crop and no image file is read on the GUI thread.
/// Emits at most one loaded per source, in order, none after cancel() (safe from the GUI thread at any
/// time); Qt's finished follows. The destructor cancels and waits.
class ImageLoadWorker final : public QThread
{
    Q_OBJECT

public:
    /// (token, source) pairs in the order they are handled; a token holds no line feed.
    using Sources = std::vector<std::pair<QString, QString>>;

    ImageLoadWorker(int generation,
                    Sources sources,
                    QHash<QString, QSize> decode_targets = {},
                    QObject* parent = nullptr);
    /// The same over another media database (its image_cache_dir setting).
    ImageLoadWorker(storage::media::MediaDb media,
                    int generation,
                    Sources sources,
                    QHash<QString, QSize> decode_targets = {},
                    QObject* parent = nullptr);
    ~ImageLoadWorker() override;

    ImageLoadWorker(const ImageLoadWorker&) = delete;
    ImageLoadWorker& operator=(const ImageLoadWorker&) = delete;

    [[nodiscard]] int generation() const { return m_generation; }

    void cancel();

    /// A label's decode target: its size (its minimum while it has none), each side at least 160 and at
    /// least the minimum.
    [[nodiscard]] static QSize decode_target(QSize label_size, QSize minimum);
    /// The image at `path`, turned by its EXIF orientation; when it is larger than twice `target` in either
    /// side it is decoded directly at the smallest size of its aspect that covers twice the target. An
    /// invalid target decodes the whole image; an unreadable file gives a null image.
    [[nodiscard]] static QImage decode_image(const QString& path, QSize target);

Q_SIGNALS:
    /// `payload` is the token, a line feed and the local path.
    void loaded(int generation, const QString& payload, const QImage& image);

protected:
    void run() override;

private:
    const storage::media::MediaDb m_media;
    const int m_generation;
    const Sources m_sources;
    const QHash<QString, QSize> m_targets;
    std::atomic<bool> m_cancelled{false};
};

} // namespace qv::pages::inspector
