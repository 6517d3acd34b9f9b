#include "channels/image/thumbnail_encoder.h"

#include <algorithm>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QString>

#include "base/blocking_check.h"

namespace qv::channels {

namespace fs = std::filesystem;

namespace {

QString qt_path(const fs::path& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

/// RGB stays, as does 8-bit grey; alpha, palettes, 16-bit and one-bit images become RGB.
QImage in_kept_mode(QImage image)
{
    switch (image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_RGB888:
    case QImage::Format_Grayscale8:
        return image;
    default:
        return image.convertToFormat(QImage::Format_RGB888);
    }
}

} // namespace

int clamp_thumb_edge(int requested)
{
    return std::clamp(requested, kThumbEdgeMin, kThumbEdgeMax);
}

int clamp_jpeg_quality(int requested)
{
    return std::clamp(requested, kJpegQualityMin, kJpegQualityMax);
}

Result<ThumbSize> ThumbnailEncoder::save_thumb(const fs::path& source,
                                               const fs::path& target,
                                               int max_size,
                                               int jpeg_quality) const
{
    assert_may_block("thumbnail encoding");
    const int edge = clamp_thumb_edge(max_size);
    QImageReader reader(qt_path(source));
    reader.setAutoTransform(false);
    QImage image = reader.read(); // the first frame of an animation
    if (image.isNull())
        return Error{ErrorCode::unsupported,
                     "immagine non decodificabile: " + reader.errorString().toStdString()};
    image = in_kept_mode(std::move(image));
    const bool grey = image.format() == QImage::Format_Grayscale8;
    if (image.width() > edge || image.height() > edge)
        image = image.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Smooth scaling works in 32-bit colour: bring the result back to the mode kept.
    const QImage::Format kept = grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888;
    if (image.format() != kept)
        image = image.convertToFormat(kept);

    // A name of its own beside the target, so that two writers never share a half-written file.
    std::string pattern = target.string() + ".tmp-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return Error{ErrorCode::io, "file temporaneo non creabile: " + target.string()};
    ::close(fd);
    const fs::path temp = pattern;
    QImageWriter writer(qt_path(temp), "jpeg");
    writer.setQuality(clamp_jpeg_quality(jpeg_quality));
    const bool written = writer.write(image);
    std::error_code ec;
    if (!written) {
        fs::remove(temp, ec);
        return Error{ErrorCode::io, "thumbnail non scrivibile: " + writer.errorString().toStdString()};
    }
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove(temp, ec);
        return Error{ErrorCode::io, "thumbnail non salvabile: " + target.string()};
    }
    return ThumbSize{image.width(), image.height(), image.format() == QImage::Format_Grayscale8};
}

} // namespace qv::channels
