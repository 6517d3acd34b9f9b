#pragma once

#include <filesystem>

#include "base/result.h"

// Small JPEG thumbnails of pictures (and of the thumbnails Telegram hands out), made with Qt's image
// library. The header is std-only so that the channel library's users need no Qt; only this target links
// Qt5::Gui. Thread: any but a loop's or the GUI thread (it reads and writes files).
namespace qv::channels {

inline constexpr int kThumbEdgeDefault = 256;
inline constexpr int kThumbEdgeMin = 96;
inline constexpr int kThumbEdgeMax = 512;
inline constexpr int kJpegQualityDefault = 88;
inline constexpr int kJpegQualityMin = 40;
inline constexpr int kJpegQualityMax = 95;

[[nodiscard]] int clamp_thumb_edge(int requested);
[[nodiscard]] int clamp_jpeg_quality(int requested);

struct ThumbSize
{
    int width = 0, height = 0;
    bool grey = false; // kept as 8-bit grey
};

class ThumbnailEncoder
{
public:
    /// Decodes the first frame of `source` (no EXIF rotation), shrinks it so that its longer side is at
    /// most `max_size` (clamped, never enlarged), keeps RGB or 8-bit grey and turns any other mode into
    /// RGB without alpha, and writes it as JPEG of `jpeg_quality` (clamped) to `target` through a private
    /// temporary file renamed into place. A file the library cannot decode is an unsupported error and
    /// leaves `target` as it was.
    [[nodiscard]] Result<ThumbSize> save_thumb(const std::filesystem::path& source,
                                               const std::filesystem::path& target,
                                               int max_size = kThumbEdgeDefault,
                                               int jpeg_quality = kJpegQualityDefault) const;
};

} // namespace qv::channels
