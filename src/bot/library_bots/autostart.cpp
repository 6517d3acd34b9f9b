#include "bot/library_bots/autostart.h"

#include <fstream>

#include "base/logging.h"
#include "base/python_forms.h"
#include "bot/library_bots/runtime.h"
#include "identities/bot_tokens.h"
#include "identities/library_bot_sync.h"
#include "storage/media/media_settings.h"
#include "storage/settings/bot_plugin_config.h"
#include "storage/settings/settings_store.h"

namespace qv::bot::library_bots {

namespace {

std::shared_ptr<log::Logger> logger()
{
    return log::get("library_bot_autostart");
}

} // namespace

bool bot_autostart_enabled()
{
    bool enabled = false;
    try {
        auto config = storage::settings::read_config();
        if (!config.ok())
            throw std::runtime_error(config.error().message);
        enabled = pyforms::truthy(config.value().value("BOT_AUTO_START", nlohmann::json(false)));
    } catch (const std::exception& e) {
        logger()->debug("Config principale non letta per auto-start bot. ({})", e.what());
    }
    try {
        const auto path = storage::settings::get_config_path();
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) {
            std::ifstream in(path);
            const auto doc = nlohmann::json::parse(in);
            if (doc.is_object() && pyforms::truthy(doc.value("auto_start", nlohmann::json(false))))
                enabled = true;
        }
    } catch (const std::exception& e) {
        logger()->debug("Config plugin bot non letta per auto-start bot. ({})", e.what());
    }
    return enabled;
}

bool set_bot_autostart_enabled(bool enabled, const storage::media::MediaDb& media)
{
    bool ok = true;
    try {
        auto config = storage::settings::read_config();
        if (!config.ok())
            throw std::runtime_error(config.error().message);
        auto updated = config.value();
        updated["BOT_AUTO_START"] = enabled;
        if (auto saved = storage::settings::save_config(updated); !saved.ok())
            throw std::runtime_error(saved.error().message);
    } catch (const std::exception& e) {
        logger()->warn("Non posso salvare BOT_AUTO_START nel config principale. ({})", e.what());
        ok = false;
    }
    try {
        if (auto written = identities::write_plugin_key_checked("auto_start", enabled); !written.ok())
            throw std::runtime_error(written.error().message);
    } catch (const std::exception& e) {
        logger()->warn("Non posso salvare auto_start nel config plugin bot. ({})", e.what());
        ok = false;
    }
    try {
        if (auto copied = storage::media::set_setting(media, "library_bots_auto_start", enabled ? "1" : "0");
            !copied.ok())
            throw std::runtime_error(copied.error().message);
    } catch (const std::exception& e) {
        logger()->debug("Compat setting library_bots_auto_start non aggiornato. ({})", e.what());
    }
    return ok;
}

Outcome start_library_bots_if_enabled(LibraryBotRuntime& runtime, const storage::media::MediaDb& media)
{
    try {
        if (!bot_autostart_enabled())
            return {false, "Auto-avvio Bot Librerie disabilitato dal tab Bot."};
        if (runtime.is_library_bots_running())
            return {true, "Bot Librerie gia' in esecuzione."};
        auto records = identities::assigned_library_bot_tokens(media);
        if (!records.ok())
            throw std::runtime_error(records.error().message);
        if (records.value().empty())
            return {false, "Auto-avvio Bot Librerie saltato: nessun bot associato a librerie abilitate."};
        if (!runtime.start_library_bots())
            return {false, "Auto-avvio Bot Librerie non completato. Controlla token e API ID/API Hash."};
        return {true,
                "Auto-avvio Bot Librerie completato: " + std::to_string(records.value().size()) +
                    " bot assegnati."};
    } catch (const std::exception& e) {
        logger()->warn("Auto-avvio Bot Librerie fallito: {}", e.what());
        return {false, std::string("Auto-avvio Bot Librerie fallito: ") + e.what()};
    }
}

} // namespace qv::bot::library_bots
