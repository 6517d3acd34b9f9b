#include "pages/server/library_bots/library_bot_jobs.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "bot/library_bots/autostart.h"
#include "identities/library_bot_sync.h"
#include "pages/server/library_bots/models/library_bot_texts.h"
#include "storage/bot/users.h"
#include "storage/media/libraries.h"
#include "storage/media/library_bots.h"
#include "storage/media/media_requests.h"

namespace qv::pages::server::library_bots {

namespace {

using json = nlohmann::json;
constexpr double kAssignAdminWait = 180.0;
constexpr double kSendWait = 180.0;

std::shared_ptr<log::Logger> logger()
{
    return log::get("library_bot_tab");
}

template <class Json> std::string text_of(const Json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    return it->is_string() ? it->template get<std::string>() : it->dump();
}

} // namespace

/// Everything a refresh reads, off the GUI thread. Each part that fails leaves its defaults and an error.
nlohmann::json read_snapshot(const LibraryBotTabServices& services)
{
    json out{{"bots", json::array()},
             {"libraries", json::array()},
             {"authorized", 0},
             {"running_bots", 0},
             {"running", false},
             {"autostart", nullptr},
             {"errors", json::array()}};
    const auto fail = [&out](const std::string& what, const std::string& why) {
        out["errors"].push_back(what + ": " + why);
    };
    if (auto ready = services.media.init_media_db(); !ready.ok())
        fail("database media", ready.error().message);
    std::map<std::string, json> running;
    if (services.runtime && services.runtime->status) {
        if (auto status = services.runtime->status(); status.ok()) {
            out["running"] = status.value().value("running", false);
            const auto bots = status.value().find("bots");
            if (bots != status.value().end() && bots->is_array())
                for (const auto& bot : *bots)
                    if (bot.value("running", true))
                        running[text_of(bot, "bot_key")] = bot;
        }
    }
    out["running_bots"] = running.size();
    if (auto rows = identities::list_library_bots(services.media, true); rows.ok()) {
        for (const auto& row : rows.value()) {
            const std::string key = text_of(row, "bot_key");
            const auto live = running.find(key);
            std::string name = live != running.end() ? text_of(live->second, "display_name") : std::string();
            if (name.empty())
                name = bot_row_name(row);
            const bool configured = row.value("configured", 0) == 1;
            std::string state = live != running.end() ? std::string("running") : text_of(row, "last_status");
            if (state.empty())
                state = "unknown";
            out["bots"].push_back({{"key", key},
                                   {"name", name},
                                   {"hint", text_of(row, "token_hint")},
                                   {"config", configured ? "ok" : "manca"},
                                   {"configured", configured},
                                   {"state", state},
                                   {"libraries", text_of(row, "library_count")}});
        }
    } else {
        fail("bot", rows.error().message);
    }
    if (auto libraries = storage::media::list_libraries(services.media); libraries.ok()) {
        std::map<std::int64_t, std::string> responsible;
        for (const auto& library : libraries.value())
            responsible[library.id] = library.responsible_bot_key.value_or("");
        std::map<std::int64_t, LibraryBotNames> names;
        if (auto links = storage::media::list_library_bot_links(services.media); links.ok())
            names = group_link_names(links.value(), responsible);
        for (const auto& library : libraries.value()) {
            if (!library.enabled)
                continue;
            const auto found = names.find(library.id);
            const LibraryBotNames own = found != names.end() ? found->second : LibraryBotNames{};
            const std::string primary = own.primary.empty() ? library.bot_label : own.primary;
            out["libraries"].push_back({{"id", library.id},
                                        {"name", library.name},
                                        {"type", library.type},
                                        {"root", library.root_path},
                                        {"bots_text", associated_bots_text(own, library.bot_label)},
                                        {"assigned", !primary.empty() || !own.additional.empty()},
                                        {"status", library.bot_channel_status},
                                        {"error", library.bot_channel_error},
                                        {"responsible", library.responsible_bot_key.value_or("")}});
        }
    } else {
        fail("librerie", libraries.error().message);
    }
    const auto authorized =
        services.authorized_users ? services.authorized_users() : storage::bot::count_authorized_users();
    if (authorized.ok())
        out["authorized"] = authorized.value();
    if (services.autostart) {
        if (auto flag = services.autostart(); flag.ok())
            out["autostart"] = flag.value();
    } else {
        out["autostart"] = bot::library_bots::bot_autostart_enabled();
    }
    return json::array({true, "", out});
}

json assign_pairs(const storage::media::MediaDb& media,
                  const std::optional<LibraryBotRuntimeCalls>& runtime,
                  const std::vector<BotTarget>& bots,
                  const std::vector<LibraryTarget>& libraries,
                  bool primary)
{
    const auto log = logger();
    const std::string mode = primary ? "responsabile" : "aggiuntivo";
    log->info("Avvio associazione {}: {} bot x {} libreria/e = {} operazioni.",
              mode,
              bots.size(),
              libraries.size(),
              bots.size() * libraries.size());
    int done = 0;
    int already = 0;
    std::vector<std::string> errors;
    for (const auto& bot : bots) {
        for (const auto& library : libraries) {
            try {
                bool present = false;
                if (!primary) {
                    auto linked = storage::media::bot_is_associated_with_library(media, library.id, bot.key);
                    if (!linked.ok())
                        throw std::runtime_error(linked.error().message);
                    present = linked.value();
                }
                if (present) {
                    ++already;
                    log->info("DB SKIP: {} e' gia' associato a {}. Controllo comunque admin Telegram.",
                              bot.label,
                              library.label);
                } else {
                    if (auto written = identities::assign_library_bot(media, library.id, bot.key, primary);
                        !written.ok())
                        throw std::runtime_error(written.error().message);
                    ++done;
                    if (primary)
                        log->info("DB OK: {} impostato come responsabile di {}.", bot.label, library.label);
                    else
                        log->info("DB OK: {} aggiunto come bot aggiuntivo a {}.", bot.label, library.label);
                }
                if (!runtime || !runtime->check_admin)
                    throw std::runtime_error("Core Bot Librerie non disponibile");
                auto checked = runtime->check_admin(std::to_string(library.id), bot.key, kAssignAdminWait);
                if (!checked.ok())
                    throw std::runtime_error(checked.error().message);
                const auto& repair = checked.value();
                const bool ok = repair.value("ok", false);
                const std::string overall = text_of(repair, "message");
                const auto details = repair.value("details", nlohmann::ordered_json::array());
                for (const auto& detail : details) {
                    std::string message = text_of(detail, "message");
                    if (message.empty())
                        message = overall;
                    if (!detail.value("ok", false))
                        log->warn("ADMIN ERRORE: {} non e' admin/valido sui canali di {}. {}",
                                  bot.label,
                                  library.label,
                                  message);
                    else if (detail.value("fixed", 0) > 0)
                        log->info("ADMIN OK: {} promosso/verificato admin sui canali di {}. {}",
                                  bot.label,
                                  library.label,
                                  message);
                    else
                        log->info("ADMIN OK: {} e' gia' admin/valido sui canali di {}. {}",
                                  bot.label,
                                  library.label,
                                  message);
                }
                if (details.empty()) {
                    if (ok)
                        log->info("ADMIN OK: {} verificato sui canali di {}. {}",
                                  bot.label,
                                  library.label,
                                  overall);
                    else
                        log->warn("ADMIN ERRORE: {} non verificato sui canali di {}. {}",
                                  bot.label,
                                  library.label,
                                  overall);
                }
            } catch (const std::exception& e) {
                errors.push_back(bot.label + " / " + library.label + ": " + e.what());
                log->warn("ERRORE: {}", errors.back());
            }
        }
    }
    const std::string summary = assignment_summary(mode, done, already, errors.size());
    log->info(summary);
    if (already > 0)
        log->info("Gia' associate nel DB ma controllate comunque su Telegram: {}.", already);
    if (!errors.empty()) {
        std::string first;
        for (std::size_t i = 0; i < errors.size() && i < 8; ++i)
            first += (i == 0 ? "" : "; ") + errors[i];
        log->warn("Operazioni non completate: {}", first);
    }
    if (!primary)
        log->info("Nota: un bot aggiuntivo affianca il responsabile della libreria senza sostituirlo; il "
                  "responsabile resta invariato.");
    return json::array({errors.empty(), summary});
}

json unassign_pairs(const storage::media::MediaDb& media,
                    const std::vector<std::string>& keys,
                    const std::vector<LibraryTarget>& libraries)
{
    int done = 0;
    for (const auto& library : libraries) {
        for (const auto& key : keys) {
            if (auto removed = storage::media::unassign_library_bot(media, library.id, key); !removed.ok())
                return json::array(
                    {false,
                     "Rimosse " + std::to_string(done) +
                         " associazioni bot-libreria prima dell'errore: " + removed.error().message});
            ++done;
        }
    }
    return json::array({true, "Rimosse " + std::to_string(done) + " associazioni bot-libreria."});
}

json check_admin_pairs(const storage::media::MediaDb& media,
                       const AdminCheck& check,
                       const std::vector<BotTarget>& bots,
                       const std::vector<LibraryTarget>& libraries,
                       const std::map<std::string, std::string>& labels,
                       bool responsible_pass,
                       double wait)
{
    const auto log = logger();
    bool all_ok = true;
    std::vector<std::string> bot_messages;
    nlohmann::json details = nlohmann::json::array();
    for (const auto& bot : bots) {
        log->info("Controllo Admin: {} su {} libreria/e.", bot.label, libraries.size());
        bool bot_ok = true;
        std::vector<std::string> library_messages;
        for (const auto& library : libraries) {
            std::string key = bot.key;
            std::string name = bot.label;
            if (responsible_pass) {
                auto row = storage::media::get_library(media, library.id);
                key = row.ok() && row.value() ? row.value()->responsible_bot_key.value_or("") : std::string();
                const auto known = labels.find(key);
                name = known != labels.end() && !known->second.empty() ? known->second : key.substr(0, 8);
            }
            auto checked = check(std::to_string(library.id), key, wait);
            bool ok = false;
            std::string message;
            if (checked.ok()) {
                ok = checked.value().value("ok", false);
                message = text_of(checked.value(), "message");
                for (auto detail : checked.value().value("details", nlohmann::ordered_json::array())) {
                    detail["bot_name"] = name;
                    details.push_back(nlohmann::json::parse(detail.dump()));
                }
            } else {
                message = checked.error().message;
            }
            bot_ok = bot_ok && ok;
            library_messages.push_back(message);
        }
        all_ok = all_ok && bot_ok;
        std::string text = bot.label + ": ";
        for (std::size_t i = 0; i < library_messages.size() && i < 3; ++i)
            text += (i == 0 ? "" : "; ") + library_messages[i];
        bot_messages.push_back(std::move(text));
    }
    std::string message;
    for (std::size_t i = 0; i < bot_messages.size() && i < 4; ++i)
        message += (i == 0 ? "" : " | ") + bot_messages[i];
    return json::array({all_ok, message, details});
}

json send_test_item(const storage::media::MediaDb& media,
                    const ItemSend& send,
                    const std::string& bot,
                    std::int64_t user,
                    std::int64_t library,
                    bool multipart,
                    const std::string& media_text)
{
    const std::string none = "Nessun file adatto trovato nella libreria selezionata.";
    std::int64_t item = 0;
    if (!media_text.empty()) {
        const auto [end, error] =
            std::from_chars(media_text.data(), media_text.data() + media_text.size(), item);
        if (error != std::errc() || end != media_text.data() + media_text.size())
            return json::array({false, none});
    } else {
        // The item is picked here, on the worker: the media database is never read on the GUI thread.
        auto first = storage::media::first_deliverable_item_id(media, library, multipart);
        if (!first.ok())
            return json::array({false, first.error().message});
        if (!first.value())
            return json::array({false, none});
        item = *first.value();
    }
    auto sent = send(bot, user, item, kSendWait);
    if (!sent.ok())
        return json::array({false, sent.error().message});
    return json::array({sent.value().first, sent.value().second});
}

} // namespace qv::pages::server::library_bots
