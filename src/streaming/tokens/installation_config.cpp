/*
 * Looks up text settings for the token code in the bot plug-in's JSON file and in the general
 * settings, and hands back trimmed strings. Nothing is cached here, so each lookup of a plug-in
 * key reads that file again.
 */
#include "streaming/tokens/installation_config.h"

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json_text.h"
#include "base/text/unicode.h"
#include "storage/data_root.h"
#include "storage/settings/bot_plugin_config.h"
#include "storage/settings/settings_store.h"

namespace qv::streaming::tokens {

namespace fs = std::filesystem;

namespace {

std::string json_text_value(const nlohmann::json& document, const char* key)
{
    if (!document.is_object())
        return {};
    const auto found = document.find(key);
    // A number or any other non-text value counts as absent, because get_ref would throw on it.
    if (found == document.end() || !found->is_string())
        return {};
    return std::string(text::trim_unicode(found->get_ref<const std::string&>()));
}

} // namespace

fs::path current_data_root()
{
    return storage::runtime_data_root(storage::DataRootInputs{});
}

std::optional<std::string> bot_config_text(const char* key)
{
    auto bytes = read_file(storage::settings::get_config_path());
    if (!bytes.ok())
        return std::nullopt;
    const auto document = json::parse(*bytes);
    if (!document || !document->is_object())
        return std::nullopt;
    return json_text_value(*document, key);
}

std::string configured_bot_token()
{
    // A blank bot_token falls through just as an unreadable file does, so it cannot hide a
    // BOT_TOKEN in the settings.
    if (const auto token = bot_config_text("bot_token"); token && !token->empty())
        return *token;
    // Settings that throw give an empty token, so callers have one case to test.
    try {
        return json_text_value(storage::settings::get_config(), "BOT_TOKEN");
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace qv::streaming::tokens
