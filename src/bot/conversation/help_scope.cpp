/*
 * Decides which bots offer /help and builds the list and labels of those bots. The targets come
 * from the /help record of the commands file, by way of load_commands and normalize_targets; the
 * bots come from the registry; bot_allows_help compares the two. An unreadable file counts as
 * having no commands, while a document that is valid JSON but not an object is an error. Callers
 * differ on that error: the check for a single bot allows help, the list of bots passes the error
 * on.
 */
#include "bot/conversation/help_scope.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "identities/bot_registry_records.h"
#include "storage/bot/users.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::bot {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads a list of texts, keeping the first of equal values and the order of the file. Numbers and
// booleans are turned into their JSON text; other types and blank strings are dropped. For example
// [" media ", "media", 5, null] gives "media" and "5".
std::vector<std::string> distinct_texts(const json& targets, const char* key)
{
    std::vector<std::string> out;
    const auto it = targets.find(key);
    if (it == targets.end() || !it->is_array())
        return out;
    for (const auto& item : *it) {
        std::string value;
        if (item.is_string())
            value = text::trimmed_unicode(item.get<std::string>());
        else if (item.is_number() || item.is_boolean())
            value = item.dump();
        if (!value.empty() && std::find(out.begin(), out.end(), value) == out.end())
            out.push_back(std::move(value));
    }
    return out;
}

std::string text_field(const json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? text::trimmed_unicode(it->get<std::string>()) : std::string();
}

} // namespace

// An object that names no usable type or key is taken as meant for all bots, even if it says
// "all": false. With {"bot_types": ["library"]} the list is not empty, so all stays false and only
// that type matches.
HelpTargets normalize_targets(const json& targets)
{
    HelpTargets out;
    if (!targets.is_object())
        return out;
    out.bot_types = distinct_texts(targets, "bot_types");
    out.bot_keys = distinct_texts(targets, "bot_keys");
    const auto all = targets.find("all");
    // Judged by truthiness and not by type, so a value other than a boolean can also switch it on.
    out.all = all != targets.end() && pyforms::truthy(*all);
    if (!out.all && out.bot_types.empty() && out.bot_keys.empty())
        out.all = true;
    return out;
}

Result<std::vector<json>> load_commands(const fs::path& file)
{
    std::error_code error;
    // Only a file that is surely absent gets the built-in /help for all bots. If the existence
    // test itself fails, error is set and the function goes on to return an empty list.
    if (!fs::exists(file, error) && !error)
        return std::vector<json>{json{{"trigger", "/help"}, {"targets", {{"all", true}}}}};
    std::ifstream in(file, std::ios::binary);
    if (error || !in)
        return std::vector<json>{};
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return std::vector<json>{};
    // With exceptions turned off, a syntax error gives a discarded value, which is treated like an
    // unreadable file.
    const auto doc = json::parse(buffer.str(), nullptr, false);
    if (doc.is_discarded())
        return std::vector<json>{};
    if (!doc.is_object())
        return Error(ErrorCode::invalid_argument, "commands.json: il documento non è un oggetto");
    std::vector<json> out;
    const auto commands = doc.find("commands");
    if (commands == doc.end() || !commands->is_array())
        return out;
    // Entries that are not objects are skipped, so callers can look up fields in each record
    // without testing its type.
    for (const auto& record : *commands)
        if (record.is_object())
            out.push_back(record);
    return out;
}

Result<std::vector<json>> load_commands()
{
    return load_commands(storage::settings::get_commands_path());
}

Result<HelpTargets> help_command_targets(const fs::path& file)
{
    QV_TRY(auto commands, load_commands(file));
    // The first record whose trigger is /help decides; later ones are not looked at. The trigger
    // is compared after trimming, with upper and lower case kept apart.
    for (const auto& record : commands) {
        if (text_field(record, "trigger") != "/help")
            continue;
        const auto targets = record.find("targets");
        // A record without targets passes a null, which normalize_targets answers with a default
        // HelpTargets.
        return normalize_targets(targets != record.end() ? *targets : json());
    }
    return HelpTargets{};
}

Result<HelpTargets> help_command_targets()
{
    return help_command_targets(storage::settings::get_commands_path());
}

bool bot_allows_help(const HelpBot& bot, const HelpTargets& targets)
{
    if (targets.all)
        return true;
    const std::string key = text::trimmed_unicode(bot.bot_key);
    std::string type = text::trimmed_unicode(bot.bot_type);
    // A bot without a type is matched as "media", the same default that registered_help_bots fills
    // in.
    if (type.empty())
        type = "media";
    // An empty key matches nothing. Either list is enough: a bot is allowed by its key even when
    // its type is not listed.
    const auto listed = [](const std::vector<std::string>& values, const std::string& wanted) {
        return !wanted.empty() && std::find(values.begin(), values.end(), wanted) != values.end();
    };
    return listed(targets.bot_keys, key) || listed(targets.bot_types, type);
}

bool bot_allows_help(const HelpBot& bot)
{
    auto targets = help_command_targets();
    if (!targets.ok()) {
        log::get("bot")->warn("help scope: destinatari di /help non leggibili, supporto offerto: {}",
                              targets.error().message);
        // Offers help when the targets cannot be read, so a damaged commands file does not take
        // support away.
        return true;
    }
    return bot_allows_help(bot, targets.value());
}

std::vector<HelpBot> registered_help_bots(bool sync)
{
    // With sync the registry is first brought up to date from the current candidates, otherwise it
    // is only read. Either failure gives an empty list and a warning, which a caller cannot tell
    // from a registry without bots.
    auto rows = sync ? storage::bot::sync_bot_registry(identities::registry_candidates())
                     : storage::bot::list_registered_bots();
    if (!rows.ok()) {
        log::get("bot")->warn("help scope: registro dei bot non leggibile: {}", rows.error().message);
        return {};
    }
    std::vector<HelpBot> out;
    for (const auto& row : rows.value()) {
        HelpBot bot;
        bot.bot_key = text_field(row, "bot_key");
        bot.bot_type = text_field(row, "bot_type");
        if (bot.bot_type.empty())
            bot.bot_type = "media";
        bot.label = text_field(row, "label");
        bot.username = text_field(row, "username");
        bot.token_hint = text_field(row, "token_hint");
        out.push_back(std::move(bot));
    }
    return out;
}

Result<std::vector<HelpBot>> help_enabled_bots(bool sync)
{
    // The targets are read once for the whole list, and an error here returns before the registry
    // is touched.
    QV_TRY(auto targets, help_command_targets());
    std::vector<HelpBot> out;
    for (auto& bot : registered_help_bots(sync))
        if (bot_allows_help(bot, targets))
            out.push_back(std::move(bot));
    return out;
}

std::string label_for_bot(const HelpBot& bot)
{
    std::string name = "Bot";
    // The first field that is not blank wins, in this order; "Bot" remains when all four are
    // blank. A blank label with username "films" and type "media" gives "films - File Manager".
    for (const auto* candidate : {&bot.label, &bot.username, &bot.token_hint, &bot.bot_key}) {
        const std::string value = text::trimmed_unicode(*candidate);
        if (!value.empty()) {
            name = value;
            break;
        }
    }
    // Only the exact type "library" gets its own suffix; an empty or unknown type is shown as a
    // file manager.
    const bool library = text::trimmed_unicode(bot.bot_type) == "library";
    return name + " - " + (library ? "Librerie" : "File Manager");
}

} // namespace qv::bot
