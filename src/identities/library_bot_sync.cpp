#include "identities/library_bot_sync.h"

#include "base/logging.h"
#include "storage/media/library_bots.h"

namespace qv::identities {

std::vector<BotTokenRecord> configured_library_bot_tokens()
{
    std::vector<BotTokenRecord> records;
    try {
        records = token_records(true, true);
    } catch (const std::exception& e) {
        log::get("media_db")->debug("Impossibile leggere registry bot token: {}", e.what());
        return {};
    }
    // The plug-in's token is the main bot's even when BOT_TOKENS lists it too.
    const auto plugin = plugin_bot_token();
    std::vector<BotTokenRecord> out;
    for (auto& r : records) {
        if (r.primary || r.source == kSourcePluginBot || r.token.empty() ||
            (!plugin.empty() && r.token == plugin))
            continue;
        if (r.bot_key.empty())
            r.bot_key = bot_key(r.token);
        if (r.token_id.empty())
            r.token_id = token_id(r.token);
        if (r.token_hint.empty())
            r.token_hint = token_hint(r.token);
        out.push_back(std::move(r));
    }
    return out;
}

Result<std::vector<BotTokenRecord>> sync_library_bots_from_config(const storage::media::MediaDb& media)
{
    auto records = configured_library_bot_tokens();
    std::vector<storage::media::LibraryBotToken> tokens;
    tokens.reserve(records.size());
    for (const auto& r : records)
        tokens.push_back({r.bot_key, r.token_id, r.token_hint});
    QV_TRY_VOID(storage::media::sync_library_bot_tokens(media, tokens));
    return records;
}

} // namespace qv::identities
