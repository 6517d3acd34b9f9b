/*
 * Builds local stream links and recognises them again from one set of link bases, so both answers
 * follow the same configuration.
 */
#pragma once

#include <string>
#include <string_view>

#include "file_manager/organiser/media_rename_tech_tags.h"
#include "streaming/http/server_config.h"
#include "streaming/strm/stream_link.h"

namespace qv::qvctl {

/// The links of the local streaming server as its settings configure it, for the renames' media probes.
class ServerLinks final : public file_manager::organiser::StreamLinkPort
{
public:
    // The configuration is loaded once, here; later changes to the settings do not reach an
    // existing object.
    ServerLinks()
        : m_bases(streaming::strm::LinkBases::from(
              streaming::http::Config(streaming::http::Config::load_values())))
    {}

    [[nodiscard]] std::string local_link(std::string_view message_id,
                                         std::string_view channel_id) const override
    {
        return streaming::strm::generate_link(
            {std::string(message_id), std::string(channel_id), {}}, m_bases, true);
    }

    [[nodiscard]] bool is_own_local_link(std::string_view url) const override
    {
        // The added slash ends the base: one ending in ":80" does not match a URL with ":8080".
        return url.starts_with(m_bases.local_base + "/");
    }

private:
    streaming::strm::LinkBases m_bases;
};

} // namespace qv::qvctl
