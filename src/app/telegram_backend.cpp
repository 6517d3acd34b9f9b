/*
 * Chooses the Telegram backend from the configuration and builds its client factory. The
 * configured text is parsed into a TelegramBackend, which leads either to the simulator's factory
 * or to the network one. A bad value or a bad network configuration comes back as an error, with
 * no fallback to the other backend.
 */
#include "app/telegram_backend.h"

#include <string>

#include "base/env.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "mtproto/net/net_client.h"
#include "mtproto/sim/default_factory.h"
#include "storage/settings/settings_store.h"

namespace qv::app {

namespace {

constexpr const char* kBackendKey = "QUIVERLY_TELEGRAM_BACKEND";

std::string configured_backend()
{
    // A variable set to an empty text counts as not set, so the settings key still decides.
    if (const auto text = env_text(kBackendKey); text && !text->empty())
        return *text;
    const auto config = storage::settings::get_config();
    // A value that is not a string is passed over, which ends in the default.
    if (const auto it = config.find(kBackendKey); it != config.end() && it->is_string())
        return it->get<std::string>();
    return {};
}

} // namespace

Result<TelegramBackend> parse_telegram_backend(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    const std::string lower = text::to_lower_ascii(std::string(text));
    if (lower.empty() || lower == "network")
        return TelegramBackend::network;
    if (lower == "sim")
        return TelegramBackend::sim;
    // Quotes the trimmed text in its original case: " Foo " is reported as "Foo".
    return Error{ErrorCode::invalid_argument,
                 std::string(kBackendKey) + ": \"" + std::string(text) + "\" is neither network nor sim"};
}

Result<std::shared_ptr<::mtproto::ClientFactory>> make_telegram_factory(Clock& clock)
{
    auto backend = parse_telegram_backend(configured_backend());
    if (!backend.ok())
        return backend.error();
    if (*backend == TelegramBackend::sim) {
        log::get("main")->info("Telegram: simulated, store {}", ::mtproto::simulator_store_dir().string());
        return ::mtproto::make_default_factory(clock);
    }
    auto config = mtproto::net::net_config_from_settings();
    if (!config.ok())
        return config.error();
    log::get("main")->info("Telegram: network backend");
    return mtproto::net::make_net_factory(std::move(config).value(), clock);
}

} // namespace qv::app
