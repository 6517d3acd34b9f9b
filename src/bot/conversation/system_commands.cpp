#include "bot/conversation/system_commands.h"

#include <algorithm>
#include <set>

#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "bot/runtime/app_links.h"

namespace qv::bot {
namespace {

using ojson = nlohmann::ordered_json;

ojson button(std::string_view label, std::string_view type, std::string_view argument, std::string_view icon)
{
    return ojson{{"label", label}, {"type", type}, {"argument", argument}, {"icon", icon}};
}

ojson record(std::string_view trigger,
             std::string response = {},
             std::string_view icon = {},
             std::string_view media = {},
             ojson buttons = ojson::array())
{
    return ojson{
        {"trigger", trigger},
        {"response", std::move(response)},
        {"icon", icon},
        {"media", media},
        {"buttons", std::move(buttons)},
        {"system_locked", true},
        {"targets", ojson{{"all", true}, {"bot_types", ojson::array()}, {"bot_keys", ojson::array()}}}};
}

std::string app_text()
{
    return "📲 **App Streaming**\n\nGuarda i contenuti del bot sulla TV con l'app Android di Quiverly: "
           "scarica il pacchetto, installalo e accedi con il tuo account.";
}

std::string product_text()
{
    return "🚩 **Quiverly**\n\nIl tuo account Telegram diventa un archivio personale e un media server: "
           "carica, sfoglia e guarda i tuoi file ovunque.";
}

} // namespace

bool is_system_trigger(std::string_view lower_trigger)
{
    return std::find(kSystemCommandTriggers.begin(), kSystemCommandTriggers.end(), lower_trigger) !=
           kSystemCommandTriggers.end();
}

const std::array<GlobalShortcut, 6>& global_shortcuts()
{
    static const std::array<GlobalShortcut, 6> kShortcuts{{{"🔎 Cerca", "/search"},
                                                           {"🏠 Home", "/start"},
                                                           {"👤 Profilo", "/profilo"},
                                                           {"🆘 Supporto", "/help"},
                                                           {"⭐ Preferiti", "/preferiti"},
                                                           {"📋 Lista", "/lista"}}};
    return kShortcuts;
}

std::string_view shortcut_command(std::string_view label)
{
    for (const auto& shortcut : global_shortcuts())
        if (shortcut.label == label)
            return shortcut.command;
    return {};
}

std::string default_premium_text()
{
    return "⭐ **Premium**\n\nCon Premium hai download giornalieri senza limiti, l'App Streaming e "
           "l'accesso anticipato alle novità.\n\n• 1 mese\n• 3 mesi\n• 6 mesi\n• 12 mesi\n• A vita\n\n"
           "Scegli un piano con i pulsanti qui sotto o scrivi al supporto con /help.";
}

ojson generic_system_commands()
{
    const auto home = app_home_url();
    ojson out = ojson::array();
    out.push_back(record("/start"));
    out.push_back(record("/file", {}, {}, {}, ojson::array({button("📁", "text", "", "")})));
    out.push_back(record("/lista", {}, "📋"));
    out.push_back(record("/preferiti", {}, "⭐"));
    out.push_back(record("/continua", {}, "▶️"));
    out.push_back(record("/login", {}, {}, {}, ojson::array({button("🔐", "text", "", "")})));
    out.push_back(record("/premium", default_premium_text(), "⭐"));
    out.push_back(record("/profilo", {}, "👤"));
    out.push_back(record("/help", {}, {}, {}, ojson::array({button("🆘", "text", "", "")})));
    out.push_back(record("/stat", {}, {}, {}, ojson::array({button("📊", "text", "", "")})));
    out.push_back(record("/admin", {}, "🛡️"));
    out.push_back(record("/app",
                         app_text(),
                         "📲",
                         {},
                         ojson::array({button("Scarica APK", "link", latest_android_apk_url(), "⬇️"),
                                       button("quiverly.app", "link", home, "🌐")})));
    out.push_back(record("/quiverly",
                         product_text(),
                         "🚩",
                         "img/quiverly-bot.jpg",
                         ojson::array({button("Sito web", "link", home, "🖇")})));
    return out;
}

std::string normalize_command_trigger(std::string_view value)
{
    std::string text = text::trimmed_unicode(value);
    if (text.starts_with('*')) {
        const auto first = text.find_first_not_of('*');
        text = text::trimmed_unicode(first == std::string::npos ? std::string_view()
                                                                : std::string_view(text).substr(first));
    }
    if (!text.empty() && !text.starts_with('/'))
        text.insert(text.begin(), '/');
    if (!text.starts_with('/'))
        return text;
    const auto blank = text.find(' ');
    const std::string head = text.substr(0, blank);
    const auto at = head.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= head.size())
        return text;
    std::string out = head.substr(0, at);
    if (blank != std::string::npos)
        out += text.substr(blank);
    return out;
}

std::string normalize_command_trigger_value(const ojson& value)
{
    if (value.is_string())
        return normalize_command_trigger(std::string_view(value.get<std::string>()));
    if (value.is_null())
        return {};
    if (value.is_number() || value.is_boolean())
        return normalize_command_trigger(std::string_view(value.dump()));
    return {};
}

ojson merge_system_commands(const ojson& commands)
{
    auto out = generic_system_commands();
    if (!commands.is_array())
        return out;
    std::vector<ojson> kept;
    std::set<std::string> seen;
    for (const auto& entry : commands) {
        if (!entry.is_object())
            continue;
        const auto it = entry.find("trigger");
        const auto trigger = normalize_command_trigger_value(it == entry.end() ? ojson() : *it);
        const auto lower = text::to_lower(trigger);
        if (trigger.empty() || is_system_trigger(lower) || !seen.insert(lower).second)
            continue;
        ojson copy = entry;
        copy["trigger"] = trigger;
        copy["system_locked"] = false;
        kept.push_back(std::move(copy));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const ojson& a, const ojson& b) {
        return text::to_lower(a["trigger"].get<std::string>()) <
               text::to_lower(b["trigger"].get<std::string>());
    });
    for (auto& entry : kept)
        out.push_back(std::move(entry));
    return out;
}

} // namespace qv::bot
