#include "identities/bot_fleet.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "identities/bot_tokens.h"
#include "storage/data_root.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"

namespace qv::identities::fleet {

namespace {

using nlohmann::json;
namespace settings = storage::settings;

constexpr int kDefaultBots = 4;
constexpr int kDefaultChannels = 20;
constexpr int kDefaultPauseMs = 2500;
// The pause the rule box never shows below: a slower pace keeps the account clear of flood waits.
constexpr int kSafePauseMs = 8000;
constexpr std::int64_t kPriorityMin = 1;
constexpr std::int64_t kPriorityMax = 999;
constexpr std::int64_t kAgingMax = 200;

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

std::string field_text(const json& object, const char* key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? std::string() : trimmed(settings::value_text(*it));
}

std::string lower(std::string_view text)
{
    return text::to_lower(text);
}

/// The record's status as the list shows it, without the error.
std::string plain_status(const json& record)
{
    const std::string status = field_text(record, "status");
    if (!status.empty())
        return status;
    return record.empty() ? kStatusToRead : "ok";
}

std::string text_of(const json& settings, const char* key)
{
    return field_text(settings, key);
}

int int_setting(const json& settings, const char* key, int fallback)
{
    const auto it = settings.find(key);
    const std::int64_t value = it == settings.end() ? 0 : pyforms::safe_int(*it, 0);
    return value == 0 ? fallback : static_cast<int>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

/// The token's name variants for the name map: itself, without leading "@", and with one in front.
std::vector<std::string> name_variants(const std::string& name)
{
    std::vector<std::string> out;
    const std::string low = lower(name);
    out.push_back(low);
    const std::size_t first = low.find_first_not_of('@');
    out.push_back(first == std::string::npos ? std::string() : low.substr(first));
    if (low.empty() || low.front() != '@')
        out.push_back("@" + low);
    std::erase_if(out, [](const std::string& v) { return v.empty(); });
    return out;
}

const json* section(const json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

/// A whole number from the configuration (text holding one included), else `fallback`.
std::int64_t config_number(const json* object, const char* key, std::int64_t fallback)
{
    if (object == nullptr)
        return fallback;
    const auto it = object->find(key);
    if (it == object->end() || it->is_null())
        return fallback;
    constexpr std::int64_t kUnreadable = INT64_MIN;
    const std::int64_t value = pyforms::safe_int(*it, kUnreadable);
    return value == kUnreadable ? fallback : value;
}

bool starts_with(const std::filesystem::path& file, const std::string& prefix)
{
    return file.filename().string().rfind(prefix, 0) == 0;
}

} // namespace

json meta_map(const json& settings)
{
    if (!settings.is_object())
        return json::object();
    const auto it = settings.find("BOT_TOKEN_META");
    return it != settings.end() && it->is_object() ? *it : json::object();
}

json meta_entry(const json& meta, const std::string& sig)
{
    if (!meta.is_object())
        return json::object();
    const auto it = meta.find(sig);
    return it != meta.end() && it->is_object() ? *it : json::object();
}

std::vector<std::string> listed_tokens(const json& settings)
{
    std::vector<std::string> out;
    if (!settings.is_object())
        return out;
    const auto it = settings.find("BOT_TOKENS");
    if (it == settings.end() || !it->is_array())
        return out;
    for (const auto& item : *it)
        out.push_back(item.is_string() ? item.get<std::string>() : std::string());
    return out;
}

std::vector<TokenListRow> token_list_rows(const json& settings)
{
    const json meta = meta_map(settings);
    std::vector<TokenListRow> rows;
    for (const auto& token : listed_tokens(settings)) {
        const json record = meta_entry(meta, token_sig(token));
        TokenListRow row;
        row.token = token;
        row.name = record.empty() ? std::string(kNameNotRead) : bot_display_name(record, token);
        row.masked = mask_token(token);
        row.status = plain_status(record);
        if (const std::string error = field_text(record, "error"); !error.empty())
            row.status += ": " + redact_token(error, token);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<TokenPickerRow> token_picker_rows(const json& settings)
{
    const json meta = meta_map(settings);
    std::vector<TokenPickerRow> rows;
    for (const auto& listed : listed_tokens(settings)) {
        const std::string token = trimmed(listed);
        if (token.empty())
            continue;
        const json record = meta_entry(meta, token_sig(token));
        rows.push_back(TokenPickerRow{token,
                                      record.empty() ? mask_token(token) : bot_display_name(record, token),
                                      plain_status(record),
                                      mask_token(token)});
    }
    return rows;
}

int selected_token_index(const std::vector<int>& checked_rows, int current_row)
{
    if (checked_rows.size() == 1)
        return checked_rows.front();
    return current_row >= 0 ? current_row : -1;
}

IdentityMaps configured_bot_tokens_by_identity(const json& settings)
{
    IdentityMaps maps;
    const json meta = meta_map(settings);
    for (const auto& listed : listed_tokens(settings)) {
        const std::string token = trimmed(listed);
        if (token.empty())
            continue;
        const std::string sig = token_sig(token);
        maps.by_sig[sig] = token;
        const json record = meta_entry(meta, sig);
        for (const char* key : {"display_name", "bot_label", "bot_username", "username"}) {
            const std::string name = field_text(record, key);
            if (name.empty())
                continue;
            for (const auto& variant : name_variants(name))
                maps.by_name[variant] = token;
        }
    }
    return maps;
}

std::string channel_bot_display_name(const json& row)
{
    std::string name;
    for (const char* key : {"display_name", "bot_label", "bot_username", "bot_key"}) {
        name = field_text(row, key);
        if (!name.empty())
            break;
    }
    std::string username = field_text(row, "bot_username");
    if (!username.empty() && username.front() != '@')
        username = "@" + username;
    if (!username.empty() && (name.empty() || name.front() != '@'))
        return username;
    return name.empty() ? std::string("bot") : name;
}

std::string configured_token_for(const json& row, const IdentityMaps& maps)
{
    std::string sig = field_text(row, "token_sig");
    if (sig.empty())
        sig = field_text(row, "bot_sig");
    if (!sig.empty())
        if (const auto it = maps.by_sig.find(sig); it != maps.by_sig.end())
            return it->second;
    for (const auto& variant : name_variants(channel_bot_display_name(row)))
        if (const auto it = maps.by_name.find(variant); it != maps.by_name.end())
            return it->second;
    return {};
}

// ---- token add, edit and delete ----

json placeholder_meta(std::string_view token)
{
    return json{{"display_name", mask_token(token)}, {"status", kStatusToRead}, {"last_checked", 0}};
}

TokenChange add_token_change(const json& settings, std::string_view answer)
{
    TokenChange change;
    const std::string token = trimmed(answer);
    if (token.empty())
        return change;
    std::vector<std::string> tokens = listed_tokens(settings);
    if (std::find(tokens.begin(), tokens.end(), token) != tokens.end()) {
        change.refusal = "Il token è già presente.";
        return change;
    }
    tokens.push_back(token);
    json meta = meta_map(settings);
    meta[token_sig(token)] = placeholder_meta(token);
    change.changes["BOT_TOKENS"] = tokens;
    change.changes["BOT_TOKEN_META"] = std::move(meta);
    if (text_of(settings, "BOT_TOKEN").empty())
        change.changes["BOT_TOKEN"] = token;
    change.preferred = token;
    return change;
}

TokenChange edit_token_change(const json& settings, int index, std::string_view answer)
{
    TokenChange change;
    std::vector<std::string> tokens = listed_tokens(settings);
    const std::string token = trimmed(answer);
    if (index < 0 || index >= static_cast<int>(tokens.size()) || token.empty())
        return change;
    const std::string old = tokens[static_cast<std::size_t>(index)];
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (static_cast<int>(i) != index && tokens[i] == token) {
            change.refusal = "Esiste già un token identico.";
            return change;
        }
    tokens[static_cast<std::size_t>(index)] = token;
    json meta = meta_map(settings);
    meta.erase(token_sig(old));
    meta[token_sig(token)] = placeholder_meta(token);
    change.changes["BOT_TOKENS"] = tokens;
    change.changes["BOT_TOKEN_META"] = std::move(meta);
    const auto primary = settings.find("BOT_TOKEN");
    if (primary != settings.end() && primary->is_string() && primary->get<std::string>() == old)
        change.changes["BOT_TOKEN"] = token;
    change.preferred = token;
    if (old != token)
        change.removed = old;
    return change;
}

TokenChange delete_token_change(const json& settings, int index)
{
    TokenChange change;
    std::vector<std::string> tokens = listed_tokens(settings);
    if (index < 0 || index >= static_cast<int>(tokens.size()))
        return change;
    const std::string old = tokens[static_cast<std::size_t>(index)];
    tokens.erase(tokens.begin() + index);
    json meta = meta_map(settings);
    meta.erase(token_sig(old));
    change.changes["BOT_TOKENS"] = tokens;
    change.changes["BOT_TOKEN_META"] = std::move(meta);
    const auto primary = settings.find("BOT_TOKEN");
    if (primary != settings.end() && primary->is_string() && primary->get<std::string>() == old)
        change.changes["BOT_TOKEN"] = tokens.empty() ? std::string() : tokens.front();
    if (index < static_cast<int>(tokens.size()))
        change.preferred = tokens[static_cast<std::size_t>(index)];
    else if (!tokens.empty())
        change.preferred = tokens.back();
    change.removed = old;
    return change;
}

Result<void> save_token_change(const TokenChange& change)
{
    if (!change.has_changes())
        return {};
    return settings::save_config(change.changes);
}

std::vector<std::filesystem::path> bot_session_folders(const json& settings)
{
    std::string root = text_of(settings, "ROOT_DIR");
    if (root.empty())
        root = ".";
    const std::filesystem::path base =
        storage::absolute_path(storage::expand_user(root)) / "plugin" / "server";
    return {base / "settings_bots", base / "backup_bots"};
}

int remove_token_sessions(const std::string& removed,
                          const std::vector<std::string>& still_configured,
                          const std::vector<std::filesystem::path>& folders)
{
    const std::string id = token_id(removed);
    if (trimmed(removed).empty() || id.empty())
        return 0;
    // Two tokens of one bot (a token revoked and issued again) share the session: it stays with the other.
    for (const auto& token : still_configured)
        if (!trimmed(token).empty() && token_id(token) == id)
            return 0;
    int deleted = 0;
    for (const auto& folder : folders) {
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec))
            continue;
        const std::string prefix =
            (folder.filename() == "backup_bots" ? "backup_bot_" : "settings_bot_") + id + ".session";
        std::vector<std::filesystem::path> doomed;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            if (starts_with(entry.path(), prefix))
                doomed.push_back(entry.path());
        for (const auto& file : doomed)
            if (std::filesystem::remove(file, ec))
                ++deleted;
    }
    return deleted;
}

// ---- autostart, batch rules ----

Result<void> mirror_auto_start(bool enabled)
{
    return write_plugin_key_checked("auto_start", enabled);
}

BatchRules batch_rules_shown(const json& settings)
{
    BatchRules rules;
    rules.bots = std::clamp(int_setting(settings, "BOT_ACCESS_BATCH_BOT_LIMIT", kDefaultBots), 1, 200);
    rules.channels =
        std::clamp(int_setting(settings, "BOT_ACCESS_BATCH_CHANNEL_LIMIT", kDefaultChannels), 1, 500);
    rules.parallel = 1;
    rules.pause_ms = std::clamp(
        std::max(kSafePauseMs, int_setting(settings, "BOT_ACCESS_BATCH_DELAY_MS", kDefaultPauseMs)),
        1000,
        120000);
    return rules;
}

json batch_rules_changes(const BatchRules& boxes)
{
    return json{{"BOT_ACCESS_BATCH_BOT_LIMIT", std::max(1, boxes.bots)},
                {"BOT_ACCESS_BATCH_CHANNEL_LIMIT", std::max(1, boxes.channels)},
                {"BOT_ACCESS_BATCH_CONCURRENCY", std::max(1, boxes.parallel)},
                {"BOT_ACCESS_BATCH_DELAY_MS", std::max(0, boxes.pause_ms)}};
}

json batch_rules_scheduler_change(int pause_ms)
{
    return json{{"global", {{"enforce_allocation_caps", false}}},
                {"plugins",
                 {{"settings",
                   {{"max_bots", 0},
                    {"max_active_operations", 0},
                    {"max_active_per_channel", 0},
                    {"min_delay_seconds", std::max(0.0, pause_ms / 1000.0)}}}}}};
}

std::string batch_rules_message(const BatchRules& boxes)
{
    return "Regole bot/canali salvate: batch " + std::to_string(boxes.bots) + " bot, " +
           std::to_string(boxes.channels) + " canali, " + std::to_string(boxes.parallel) +
           " verifiche parallele, " + std::to_string(boxes.pause_ms) +
           " ms pausa. Il pool runtime resta dinamico.";
}

// ---- scheduler priorities ----

PriorityValues recommended_priority_values(const json& defaults)
{
    PriorityValues out;
    const json* scheduler = section(defaults, "scheduler");
    const json* priorities = section(defaults, "priorities");
    if (scheduler != nullptr)
        if (const auto it = scheduler->find("enabled"); it != scheduler->end() && !it->is_null())
            out.enabled = pyforms::truthy(*it);
    const auto pick = [](std::int64_t value, std::int64_t fallback) {
        return value == 0 ? fallback : value;
    };
    out.aging = pick(config_number(scheduler, "aging_priority_step", 0), 25);
    out.streaming = pick(config_number(priorities, "streaming", 0), 400);
    out.upload = pick(config_number(priorities, "upload", 0), 300);
    out.caption = pick(config_number(priorities, "telegram_edit", 0), 200);
    out.deletion = pick(config_number(priorities, "telegram_delete", 0), 200);
    out.download = pick(config_number(priorities, "download", 0), 100);
    return out;
}

PriorityValues priority_values_from_config(const json& config, const PriorityValues& recommended)
{
    PriorityValues out;
    const json* stored = section(config, "priorities");
    const json recommended_map{{"streaming", recommended.streaming},
                               {"upload", recommended.upload},
                               {"telegram_edit", recommended.caption},
                               {"telegram_delete", recommended.deletion},
                               {"download", recommended.download}};
    if (stored == nullptr || stored->empty())
        stored = &recommended_map;
    const auto value = [&](const char* key, std::int64_t fallback) {
        const auto it = recommended_map.find(key);
        const std::int64_t recommended_value = it->get<std::int64_t>();
        const std::int64_t own = config_number(stored, key, INT64_MIN);
        const std::int64_t chosen =
            own != INT64_MIN ? own : (recommended_value != 0 ? recommended_value : fallback);
        return std::clamp(chosen, kPriorityMin, kPriorityMax);
    };
    out.streaming = value("streaming", 400);
    out.upload = value("upload", 300);
    out.caption = value("telegram_edit", 200);
    {
        // Deletion follows the caption value when the configuration has none of its own.
        const std::int64_t own = config_number(stored, "telegram_delete", INT64_MIN);
        out.deletion = std::clamp(own != INT64_MIN ? own : out.caption, kPriorityMin, kPriorityMax);
    }
    out.download = value("download", 100);
    const json* scheduler = section(config, "scheduler");
    out.enabled = recommended.enabled;
    if (scheduler != nullptr)
        if (const auto it = scheduler->find("enabled"); it != scheduler->end() && !it->is_null())
            out.enabled = pyforms::truthy(*it);
    std::int64_t aging = recommended.aging;
    if (scheduler != nullptr && scheduler->contains("aging_priority_step"))
        aging = config_number(scheduler, "aging_priority_step", 25);
    out.aging = std::clamp<std::int64_t>(aging, 0, kAgingMax);
    return out;
}

json priority_change(const PriorityValues& values)
{
    return json{{"scheduler",
                 {{"enabled", values.enabled},
                  {"work_conserving", true},
                  {"elastic_borrowing", true},
                  {"cooperative_preemption", true},
                  {"aging_priority_step", values.aging}}},
                {"priorities",
                 {{"streaming", values.streaming},
                  {"upload", values.upload},
                  {"telegram_edit", values.caption},
                  {"telegram_delete", values.deletion},
                  {"download", values.download}}}};
}

std::string priority_order_line(const PriorityValues& values)
{
    std::vector<std::pair<std::string, std::int64_t>> pairs = {{"Streaming", values.streaming},
                                                               {"Upload", values.upload},
                                                               {"Modifica caption", values.caption},
                                                               {"Cancellazione", values.deletion},
                                                               {"Download", values.download}};
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second)
            return a.second > b.second;
        return a.first < b.first;
    });
    std::string line = "Ordine attuale: ";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0)
            line += " > ";
        line += pairs[i].first + " (" + std::to_string(pairs[i].second) + ")";
    }
    return line + ". Aging: +" + std::to_string(values.aging) + " punti ogni 30s.";
}

std::string priority_status_line(const PriorityValues& values)
{
    const std::int64_t others = std::max({values.upload, values.caption, values.deletion, values.download});
    if (values.streaming <= others)
        return "Attenzione: Streaming non e' la priorita piu alta. Durante code di upload, caption, "
               "cancellazione o download, Emby/Jellyfin possono perdere reattivita.";
    if (!values.enabled)
        return "Scheduler dinamico disattivato: Quiverly torna a usare solo filtro permessi/cooldown, senza "
               "fairness centrale.";
    return "Configurazione consigliata: borrowing elastico, preemption cooperativa e aging evitano blocchi e "
           "starvation.";
}

} // namespace qv::identities::fleet
