#pragma once

#include <set>
#include <string>
#include <string_view>

namespace qv::streaming::http {
class Config;
}

// The text of a stream link: what a player, a STRM file or the clipboard uses to ask the local server
// for one indexed file.
namespace qv::streaming::strm {

/// A file-manager item of kind "file": ids as the index stores them (a multi-part group as the virtual
/// pair "qvmulti:<token>" / "qvmulti"), never parsed or converted here.
struct FileItem
{
    std::string message_id;
    std::string channel_id;
    std::string file_name;
};

/// The two prefixes of this server's links, neither ending in "/": the public one (what STRM files and
/// the shown link carry) and the local one for players on this machine.
struct LinkBases
{
    std::string public_base;
    std::string local_base;

    /// Config::stream_base_url() and http://127.0.0.1:<bind port>.
    [[nodiscard]] static LinkBases from(const http::Config& config);
};

/// `<base>/multi/<token>` for a message id beginning with "qvmulti:", else `<base>/<message>?chid=<channel>`,
/// the ids written as they stand (no encoding).
[[nodiscard]] std::string
generate_link(const FileItem& item, const LinkBases& bases, bool prefer_local = false);
[[nodiscard]] std::string
generate_link(const FileItem& item, const http::Config& config, bool prefer_local = false);

/// True when `link` (trimmed) is a stream link under one of the two bases.
[[nodiscard]] bool is_own_stream_link(std::string_view link, const LinkBases& bases);

/// One settings constant's extension list, lower case, each with its dot.
[[nodiscard]] std::set<std::string, std::less<>> extension_constant(const char* name);

/// The extensions (lower case, with the dot) links and STRM files are offered for: the settings constants
/// MULTIMEDIA_EXTENSIONS and AUDIO_EXTENSIONS, read once.
[[nodiscard]] const std::set<std::string, std::less<>>& valid_extensions();

} // namespace qv::streaming::strm
