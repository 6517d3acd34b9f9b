/*
 * Checks whether an open descriptor holds a decodable image, and turns such an image into a
 * letterboxed JPEG. Both entry points work on descriptors that stay open for the caller, rewind
 * them through one helper and give them to Qt as a QFile. Rendering touches the target after the
 * source has been decoded and drawn, so an undecodable source leaves the target unwritten.
 */
#include "bot/image/poster_image.h"

#include <unistd.h>

#include <QColor>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include "base/blocking_check.h"

namespace qv::bot::image {

namespace {

const QColor kCanvas(12, 21, 32);

/// The descriptor read from its start; the caller keeps it open.
bool open_at_start(QFile& file, int fd, QIODevice::OpenMode mode)
{
    // The read position belongs to the descriptor, so after an earlier read decoding would start
    // in mid-file. A descriptor that cannot seek, such as a pipe, is refused here.
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return false;
    return file.open(fd, mode, QFileDevice::DontCloseHandle);
}

} // namespace

bool decodes_as_image(int fd)
{
    assert_may_block("poster decoding");
    QFile file;
    if (!open_at_start(file, fd, QIODevice::ReadOnly))
        return false;
    QImageReader reader(&file);
    return !reader.read().isNull();
}

Result<Placed> render_poster(int source_fd, int target_fd, const Frame& frame)
{
    assert_may_block("poster rendering");
    QFile source;
    if (!open_at_start(source, source_fd, QIODevice::ReadOnly))
        return Error{ErrorCode::io, "poster non leggibile"};
    QImageReader reader(&source);
    // Must be set before read(): a quarter turn swaps width and height, and the size test below
    // needs the upright ones.
    reader.setAutoTransform(true);
    QImage picture = reader.read();
    if (picture.isNull())
        return Error{ErrorCode::unsupported,
                     "immagine non decodificabile: " + reader.errorString().toStdString()};
    // Without alpha: transparent parts keep their colour channels, as a conversion to RGB does.
    picture = picture.convertToFormat(QImage::Format_RGB32);
    // For a 320x480 frame, 1000x1000 becomes 320x320, while 200x300 keeps its size.
    if (picture.width() > frame.width || picture.height() > frame.height)
        picture = picture.scaled(frame.width, frame.height, Qt::KeepAspectRatio, Qt::SmoothTransformation);

    QImage canvas(frame.width, frame.height, QImage::Format_RGB32);
    canvas.fill(kCanvas);
    // A 320x320 picture in a 320x480 frame lands at x 0, y 80.
    const Placed placed{(frame.width - picture.width()) / 2,
                        (frame.height - picture.height()) / 2,
                        picture.width(),
                        picture.height()};
    {
        // The block ends the painter before the canvas is read for encoding.
        QPainter painter(&canvas);
        painter.drawImage(placed.x, placed.y, picture);
    }
    QFile target;
    if (!open_at_start(target, target_fd, QIODevice::WriteOnly))
        return Error{ErrorCode::io, "poster non scrivibile"};
    QImageWriter writer(&target, "jpeg");
    writer.setQuality(frame.quality);
    writer.setProgressiveScanWrite(true);
    writer.setOptimizedWrite(true);
    if (!writer.write(canvas.convertToFormat(QImage::Format_RGB888)))
        return Error{ErrorCode::io, "poster non scrivibile: " + writer.errorString().toStdString()};
    target.flush();
    return placed;
}

} // namespace qv::bot::image
