#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

// The sizes Telegram keeps of a picture sent as a photo, and the thumbnail of a document, made the way the
// user's other apps make them: JPEG boxes of 100, 320, 800, 1280 and 2560 pixels, each one only when the
// picture is larger than the box below it, never enlarged. Decoding goes through Qt's image library.
namespace mtproto::sim {

struct EncodedSize
{
    std::string type; // "s", "m", "x", "y", "w"
    int w = 0, h = 0;
    std::string jpeg;
};

/// The photo sizes of the picture in `path`, smallest first; invalid_argument for a file that is no
/// picture.
[[nodiscard]] qv::Result<std::vector<EncodedSize>> make_photo_sizes(const std::filesystem::path& path);
/// The width and height the picture in `path` declares; invalid_argument for a file that is no picture.
[[nodiscard]] qv::Result<std::pair<int, int>> picture_dimensions(const std::filesystem::path& path);
/// A document thumbnail ("m", at most 320 pixels on its longer side) of the picture in `path`.
[[nodiscard]] qv::Result<EncodedSize> make_document_thumb(const std::filesystem::path& path);

} // namespace mtproto::sim
