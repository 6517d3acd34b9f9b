#pragma once

#include <array>
#include <string_view>

// The file kinds by extension (lower case, without the dot) that the streamer and the media name reading
// share.
namespace qv::storage::formats {

inline constexpr std::array<std::string_view, 23> kAudioExtensions = {
    "ra",  "aac", "ac3", "aif", "amr", "ape", "dff",  "dsf",  "dts",  "m4a",  "m4b", "mka",
    "mp2", "mp3", "oga", "ogg", "wav", "wma", "aiff", "alac", "eac3", "flac", "opus"};
inline constexpr std::array<std::string_view, 18> kVideoExtensions = {"ts",
                                                                      "avi",
                                                                      "flv",
                                                                      "iso",
                                                                      "m4v",
                                                                      "mkv",
                                                                      "mov",
                                                                      "mp4",
                                                                      "mpg",
                                                                      "mts",
                                                                      "ogm",
                                                                      "ogv",
                                                                      "vob",
                                                                      "wmv",
                                                                      "divx",
                                                                      "m2ts",
                                                                      "mpeg",
                                                                      "webm"};
inline constexpr std::array<std::string_view, 12> kImageExtensions = {
    "bmp", "gif", "ico", "jpg", "png", "tif", "avif", "heic", "heif", "jpeg", "tiff", "webp"};

} // namespace qv::storage::formats
