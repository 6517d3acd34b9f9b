/*
 * Builds bot registry records from two sources, the plug-in's JSON configuration and the library
 * rows of the media database, and joins them into one candidate list. Each source catches its own
 * standard exceptions and then yields nothing, so a broken file on one side does not hide the bots
 * of the other. Tokens are only read on the main bot's side, where they are reduced to a key and a
 * hint; library rows are read with both already derived. Keys are not compared across the two
 * sources.
 */
#include "identities/bot_registry_records.h"

#include <exception>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "identities/bot_tokens.h"
#include "identities/library_bot_sync.h"
#include "storage/media/media_db.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::identities {

namespace {

auto logger()
{
    return qv::log::get("bot_registry");
}

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

// A missing key, a null or a number reads as an empty string instead of throwing, so one odd
// column does not cost the caller the whole list.
std::string row_text(const nlohmann::ordered_json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

storage::bot::BotRegistryRecord main_bot_registry_record(std::string_view token, std::string_view bot_name)
{
    storage::bot::BotRegistryRecord record;
    const std::string clean = trimmed(token);
    // A token of nothing but whitespace counts as empty too. The caller recognises this default
    // record by its empty bot_key.
    if (clean.empty())
        return record;
    // Key and hint both come from the trimmed token, so stray whitespace in the configuration does
    // not change the bot's identity.
    record.bot_key = bot_key(clean);
    record.bot_type = "media";
    record.label = trimmed(bot_name).empty() ? "Bot Media" : trimmed(bot_name);
    record.token_hint = token_hint(clean);
    record.source = "bot_config";
    return record;
}

std::optional<storage::bot::BotRegistryRecord> configured_main_bot_record()
{
    try {
        const auto path = storage::settings::get_config_path();
        if (!std::filesystem::exists(path))
            return std::nullopt;
        std::ifstream in(path);
        const auto config = nlohmann::json::parse(in);
        // A bot_token that is present but not a string makes value() throw, which ends in the
        // catch below with no record. A bot_name of the wrong type only falls back to the default
        // label.
        const auto token = config.value("bot_token", std::string());
        const auto name = config.contains("bot_name") && config["bot_name"].is_string()
                              ? config["bot_name"].get<std::string>()
                              : std::string();
        auto record = main_bot_registry_record(token, name);
        if (record.bot_key.empty())
            return std::nullopt;
        return record;
    } catch (const std::exception& e) {
        logger()->debug("sync bot registry: config bot non disponibile");
        logger()->debug("{}", e.what());
        return std::nullopt;
    }
}

std::vector<storage::bot::BotRegistryRecord> library_bot_registry_records()
{
    std::vector<storage::bot::BotRegistryRecord> out;
    try {
        const storage::media::MediaDb media;
        // No media database yet means no library bots; reading must not create one.
        if (!std::filesystem::exists(media.file()))
            return out;
        // The table first mirrors the configured tokens (best effort: a busy file keeps its rows).
        auto rows = identities::list_library_bots(media);
        // Turning the error result into an exception sends it through the same logging and
        // clearing as a thrown failure.
        if (!rows.ok())
            throw std::runtime_error(rows.error().message);
        for (const auto& row : *rows) {
            storage::bot::BotRegistryRecord record;
            record.bot_key = trimmed(row_text(row, "bot_key"));
            record.bot_type = "library";
            record.username = row_text(row, "username");
            record.token_hint = row_text(row, "token_hint");
            const std::string label = trimmed(row_text(row, "label"));
            // The first non-empty text wins: a row with a blank label and no username shows its
            // token hint.
            record.label = !label.empty()               ? label
                           : !record.username.empty()   ? record.username
                           : !record.token_hint.empty() ? record.token_hint
                                                        : std::string("Bot Librerie");
            record.source = "media_library_bots";
            out.push_back(std::move(record));
        }
    } catch (const std::exception& e) {
        logger()->debug("sync bot registry: bot librerie non disponibili");
        logger()->debug("{}", e.what());
        // Rows copied before the failure are dropped, so the result is the complete list or an
        // empty one.
        out.clear();
    }
    return out;
}

std::vector<storage::bot::BotRegistryRecord> registry_candidates()
{
    std::vector<storage::bot::BotRegistryRecord> out;
    if (auto main = configured_main_bot_record())
        out.push_back(std::move(*main));
    for (auto& record : library_bot_registry_records())
        out.push_back(std::move(record));
    return out;
}

} // namespace qv::identities
