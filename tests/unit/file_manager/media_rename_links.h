/*
 * Gives tests a StreamLinkPort whose links depend on its arguments alone, so expected URLs can be
 * written out literally.
 */
#pragma once

#include <string>
#include <string_view>

#include "file_manager/organiser/media_rename_tech_tags.h"

namespace qv::file_manager::organiser::test {

/// The local server's links as the streaming side writes them, on a fixed port.
class FixedLinks final : public StreamLinkPort
{
public:
    [[nodiscard]] std::string local_link(std::string_view message_id,
                                         std::string_view channel_id) const override
    {
        const std::string base = "http://127.0.0.1:18083";
        if (message_id.starts_with("qvmulti:"))
            return base + "/multi/" + std::string(message_id.substr(8));
        return base + "/" + std::string(message_id) + "?chid=" + std::string(channel_id);
    }

    [[nodiscard]] bool is_own_local_link(std::string_view url) const override
    {
        // The slash ends the port, so a longer number such as 180830 does not match.
        return url.starts_with("http://127.0.0.1:18083/");
    }
};

} // namespace qv::file_manager::organiser::test
