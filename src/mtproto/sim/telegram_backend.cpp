/*
 * Reads which Telegram backend is wanted and builds the client factory for it. The text of the
 * setting is looked up and parsed, and the result picks the factory; an error from the parsing or
 * from the network settings is handed back before a factory is made.
 */
#include "mtproto/sim/telegram_backend.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "mtproto/net/net_client.h"
#include "mtproto/sim/default_factory.h"
#include "storage/settings/settings_store.h"

namespace mtproto {

namespace {

constexpr const char* kBackendKey = "QUIVERLY_TELEGRAM_BACKEND";

std::string configured_backend()
{
    // A variable set to an empty text counts as unset, so the settings key is still asked.
    if (const auto text = qv::env_text(kBackendKey); text && !text->empty())
        return *text;
    const auto config = qv::storage::settings::get_config();
    // A value that is not a string is passed over, which ends in the default.
    if (const auto it = config.find(kBackendKey); it != config.end() && it->is_string())
        return it->get<std::string>();
    return {};
}

} // namespace

qv::Result<TelegramBackend> parse_telegram_backend(std::string_view text)
{
    text = qv::text::trim_ascii(text);
    const std::string lower = qv::text::to_lower_ascii(text);
    if (lower.empty() || lower == "network")
        return TelegramBackend::network;
    if (lower == "sim")
        return TelegramBackend::sim;
    return qv::Error{qv::ErrorCode::invalid_argument,
                     std::string(kBackendKey) + ": \"" + std::string(text) + "\" is neither network nor sim"};
}

qv::Result<TelegramBackend> configured_telegram_backend()
{
    return parse_telegram_backend(configured_backend());
}

qv::Result<std::shared_ptr<ClientFactory>> make_telegram_factory(qv::Clock& clock)
{
    auto backend = configured_telegram_backend();
    if (!backend.ok())
        return backend.error();
    if (*backend == TelegramBackend::sim) {
        qv::log::get("main")->info("Telegram: simulated, store {}", simulator_store_dir().string());
        return make_default_factory(clock);
    }
    // Read on this path alone, so the simulator starts without network settings.
    auto config = qv::mtproto::net::net_config_from_settings();
    if (!config.ok())
        return config.error();
    qv::log::get("main")->info("Telegram: network backend");
    return qv::mtproto::net::make_net_factory(std::move(config).value(), clock);
}

} // namespace mtproto
