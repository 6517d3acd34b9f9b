/*
 * Turns a picture file into scaled JPEG copies, or only reads its dimensions. make_photo_sizes()
 * decodes once through read_picture() and hands the same image to encode() for each box it needs;
 * make_document_thumb() does so for a single box. Failures travel back as qv::Error results.
 */
#include "mtproto/sim/photo_sizes.h"

#include <algorithm>
#include <array>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>

namespace mtproto::sim {

namespace {

constexpr int kJpegQuality = 87;

struct Box
{
    const char* type;
    int edge;
};

// Must stay in ascending order of edge, since make_photo_sizes() compares the picture with the
// previous box and stops at the first one it doesn't need.
constexpr std::array<Box, 5> kBoxes{{{"s", 100}, {"m", 320}, {"x", 800}, {"y", 1280}, {"w", 2560}}};

qv::Result<QImage> read_picture(const std::filesystem::path& path)
{
    QImageReader reader(QFile::decodeName(QByteArray::fromStdString(path.string())));
    QImage image = reader.read();
    if (image.isNull())
        return qv::Error{qv::ErrorCode::invalid_argument,
                         "not a picture: " + path.string() + " (" + reader.errorString().toStdString() + ")"};
    // Grey pictures keep their single channel; other formats become RGB888, which has no alpha.
    if (image.format() != QImage::Format_Grayscale8)
        image = image.convertToFormat(QImage::Format_RGB888);
    return image;
}

qv::Result<EncodedSize> encode(const QImage& image, const char* type, int edge)
{
    // A 4000x3000 picture in the 800 box becomes 800x600, while one that already fits passes
    // through at its own size.
    const QImage fitted = image.width() > edge || image.height() > edge
                              ? image.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                              : image;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!fitted.save(&buffer, "JPEG", kJpegQuality))
        return qv::Error{qv::ErrorCode::unsupported, "JPEG encoding is not available"};
    return EncodedSize{type, fitted.width(), fitted.height(), bytes.toStdString()};
}

} // namespace

qv::Result<std::vector<EncodedSize>> make_photo_sizes(const std::filesystem::path& path)
{
    auto image = read_picture(path);
    if (!image.ok())
        return image.error();
    const int longer = std::max(image->width(), image->height());
    std::vector<EncodedSize> out;
    int below = 0;
    for (const auto& box : kBoxes) {
        // With a longer side of 500, "s" and "m" are made, then "x" because 500 > 320, still 500
        // pixels long; below is then 800 and the loop ends at "y".
        if (longer <= below)
            break;
        auto size = encode(*image, box.type, box.edge);
        if (!size.ok())
            return size.error();
        out.push_back(std::move(size).value());
        below = box.edge;
    }
    return out;
}

qv::Result<std::pair<int, int>> picture_dimensions(const std::filesystem::path& path)
{
    // From the header alone: a huge picture is refused before it is decoded.
    QImageReader reader(QFile::decodeName(QByteArray::fromStdString(path.string())));
    const QSize size = reader.size();
    if (!reader.canRead())
        return qv::Error{qv::ErrorCode::invalid_argument, "not a picture: " + path.string()};
    if (!size.isValid())
        return std::pair{0, 0}; // a format that states no size: known once decoded
    return std::pair{size.width(), size.height()};
}

qv::Result<EncodedSize> make_document_thumb(const std::filesystem::path& path)
{
    auto image = read_picture(path);
    if (!image.ok())
        return image.error();
    return encode(*image, "m", 320);
}

} // namespace mtproto::sim
