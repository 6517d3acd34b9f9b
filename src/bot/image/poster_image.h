#pragma once

#include "base/result.h"

// The bot's fixed-size posters, made with Qt's image library. The header is std-only so that the bot needs
// no Qt; only this target links Qt5::Gui. Files are passed as open descriptors, so the caller decides how
// they were opened (never through a link planted in a shared folder). Thread: a worker's, never a loop's.
namespace qv::bot::image {

struct Frame
{
    int width = 320;
    int height = 480;
    int quality = 82;
};

/// Where the picture landed on the canvas.
struct Placed
{
    int x = 0, y = 0, width = 0, height = 0;
};

/// True when the bytes read from `fd` (from its start) decode as an image.
[[nodiscard]] bool decodes_as_image(int fd);

/// Decodes `source_fd` upright (EXIF orientation), without alpha, shrinks it to fit the frame (never
/// enlarges), centres it on a frame-sized canvas of RGB(12, 21, 32) and writes a progressive, optimised
/// JPEG of the frame's quality to `target_fd`. unsupported when the source does not decode.
[[nodiscard]] Result<Placed> render_poster(int source_fd, int target_fd, const Frame& frame);

} // namespace qv::bot::image
