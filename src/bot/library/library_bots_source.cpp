#include "bot/library/library_bots_source.h"

#include "identities/library_bot_sync.h"
#include "storage/media/media_requests.h"

namespace qv::bot {

MediaLibraryBotsSource::MediaLibraryBotsSource(storage::media::MediaDb media)
    : m_media(std::move(media))
{}

Result<std::vector<nlohmann::ordered_json>>
MediaLibraryBotsSource::list_library_bots(bool include_unconfigured)
{
    return identities::list_library_bots(m_media, include_unconfigured);
}

std::vector<std::pair<std::string, std::string>>
MediaLibraryBotsSource::parse_telegram_source_request(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& p : storage::media::parse_telegram_source_request(text))
        out.emplace_back(std::move(p.channel_id), std::move(p.message_id));
    return out;
}

} // namespace qv::bot
