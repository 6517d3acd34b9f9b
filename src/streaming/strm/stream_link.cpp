/*
 * Writes stream links, recognises the server's own links by the same two bases, and builds the set
 * of file extensions from the settings constants.
 */
#include "streaming/strm/stream_link.h"

#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "storage/formats/multipart_group.h"
#include "storage/settings/settings_constants.h"
#include "streaming/http/server_config.h"

namespace qv::streaming::strm {

LinkBases LinkBases::from(const http::Config& config)
{
    return LinkBases{config.stream_base_url(), "http://127.0.0.1:" + std::to_string(config.get_bind_port())};
}

std::string generate_link(const FileItem& item, const LinkBases& bases, bool prefer_local)
{
    const std::string& base = prefer_local ? bases.local_base : bases.public_base;
    const std::string_view message = item.message_id;
    // A group's id carries its token after the prefix, so "qvmulti:abc" becomes "/multi/abc" and
    // the channel id is not used.
    if (message.starts_with(storage::VIRTUAL_PREFIX))
        return base + "/multi/" + std::string(message.substr(storage::VIRTUAL_PREFIX.size()));
    return base + "/" + item.message_id + "?chid=" + item.channel_id;
}

std::string generate_link(const FileItem& item, const http::Config& config, bool prefer_local)
{
    return generate_link(item, LinkBases::from(config), prefer_local);
}

bool is_own_stream_link(std::string_view link, const LinkBases& bases)
{
    link = text::trim_unicode(link);
    for (const std::string& base : {bases.public_base, bases.local_base}) {
        // The slash test stops a base ending in ":80" from matching a link on ":8080", and the
        // size test rejects a bare base with nothing after its slash. An empty base is skipped
        // because it would match any path such as "/x".
        if (!base.empty() && link.size() > base.size() + 1 && link.starts_with(base) &&
            link[base.size()] == '/')
            return true;
    }
    return false;
}

std::set<std::string, std::less<>> extension_constant(const char* name)
{
    std::set<std::string, std::less<>> out;
    for (const auto& ext : storage::settings::settings_constants().text_list(name)) {
        std::string clean = text::to_lower_ascii(text::trim_ascii(ext));
        if (clean.empty())
            continue;
        // Entries may be written with or without the dot: " MKV" and ".mkv" both end as ".mkv",
        // stored once.
        if (clean.front() != '.')
            clean.insert(clean.begin(), '.');
        out.insert(std::move(clean));
    }
    return out;
}

const std::set<std::string, std::less<>>& valid_extensions()
{
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const auto extensions = [] {
        auto out = extension_constant("MULTIMEDIA_EXTENSIONS");
        out.merge(extension_constant("AUDIO_EXTENSIONS"));
        return out;
    }();
    return extensions;
}

} // namespace qv::streaming::strm
