#pragma once

#include "bot/ports/bot_services.h"
#include "storage/media/media_db.h"

// The bot's view of the media library's bot registry (storage/media/library_bots.h) and of the request
// grammar (storage/media/media_requests.h).
namespace qv::bot {

/// Thread: any but a loop's (reads the settings and the media database).
class MediaLibraryBotsSource final : public LibraryBotsSource
{
public:
    explicit MediaLibraryBotsSource(storage::media::MediaDb media = {});

    [[nodiscard]] Result<std::vector<nlohmann::ordered_json>>
    list_library_bots(bool include_unconfigured) override;
    [[nodiscard]] std::vector<std::pair<std::string, std::string>>
    parse_telegram_source_request(std::string_view text) override;

private:
    storage::media::MediaDb m_media;
};

} // namespace qv::bot
