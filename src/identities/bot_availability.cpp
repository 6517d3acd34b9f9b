// How many usable bots a group of channels has, from the registry and the scheduler, without Telegram.

#include "identities/bot_channel_access.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/blocking_runner.h"
#include "base/text/unicode.h"
#include "identities/detail/bot_channel_detail.h"
#include "storage/formats/text_scan.h"

namespace qv::identities {

namespace {

using nlohmann::json;

constexpr int kChannelRefLimit = 5000;
constexpr int kSnapshotHistory = 100;
constexpr std::size_t kKeyLabelChars = 8;

std::string trim(std::string_view text)
{
    return std::string(storage::formats::trim_space(text));
}

std::string folded(std::string_view text)
{
    return text::to_lower(trim(text));
}

std::string text_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
}

bool flag_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    return it->is_number() && it->get<double>() != 0;
}

/// Trimmed, empty ones dropped, repeats dropped, order kept.
std::vector<std::string> clean_refs(const std::vector<std::string>& refs)
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& ref : refs) {
        auto text = trim(ref);
        if (!text.empty() && seen.insert(text).second)
            out.push_back(std::move(text));
    }
    return out;
}

const char* permission_column(std::string_view permission)
{
    const std::string word = folded(permission);
    if (word == "send")
        return "can_send";
    if (word == "edit")
        return "can_edit";
    if (word == "delete")
        return "can_delete";
    return "can_read";
}

struct UsableBot
{
    std::string key;
    std::string sig;
};

json unavailable(const std::vector<std::string>& refs, const std::string& reason)
{
    return json{{"state", "insufficiente"},
                {"valid_bots", 0},
                {"available_bots", 0},
                {"flood_bots", 0},
                {"channels", refs},
                {"per_channel", json::object()},
                {"detail", "registro bot non disponibile: " + reason}};
}

std::pair<std::string, std::string>
state_and_detail(std::size_t refs, bool empty_channel, std::size_t available)
{
    if (refs == 0)
        return {"insufficiente", "nessun canale associato"};
    if (empty_channel || available <= 3)
        return {"insufficiente", "meno di 4 bot disponibili o almeno un canale senza bot validi"};
    if (available <= 7)
        return {"appena sufficiente", "uso leggero"};
    if (available <= 11)
        return {"corretto", "uso normale"};
    return {"ottimale", "piu' client e stream simultanei"};
}

} // namespace

mtproto::Task<std::map<std::string, std::string>>
resolve_channel_refs_for_access(const BotChannelServices& services, std::vector<std::string> refs)
{
    std::map<std::string, std::string> out;
    for (const auto& ref : refs)
        if (auto text = trim(ref); !text.empty())
            out[text] = text;
    if (out.empty() || !services.catalog)
        co_return out;
    const auto listed = co_await services.catalog->list_streaming_channel_refs(kChannelRefLimit);
    if (!listed.ok()) {
        detail::logger()->debug("Canali della libreria non letti: {}", listed.error().message);
        co_return out;
    }
    for (const auto& channel : *listed) {
        const std::string id = trim(channel.channel_id);
        if (id.empty())
            continue;
        std::set<std::string> names{folded(id), folded(channel.title), folded(channel.library_ref)};
        // A channel several libraries use lists them all: each name addresses it.
        std::string_view libraries = channel.library_ref;
        while (!libraries.empty()) {
            const auto cut = libraries.find(',');
            names.insert(folded(libraries.substr(0, cut)));
            libraries = cut == std::string_view::npos ? std::string_view{} : libraries.substr(cut + 1);
        }
        for (auto& [ref, target] : out)
            if (names.count(folded(ref)) > 0)
                target = id; // a later match replaces an earlier one
    }
    co_return out;
}

mtproto::Task<json> summarize_bot_availability_for_channels(const BotChannelServices& services,
                                                            std::vector<std::string> refs,
                                                            std::string permission)
{
    const auto wanted = clean_refs(refs);
    std::vector<UsableBot> usable;
    std::string failure;
    try {
        const auto records = co_await run_blocking<std::vector<BotTokenRecord>>(
            *services.runner, [] { return token_records(true, true); });
        for (const auto& record : records)
            if (!record.primary && record.source != kSourcePluginBot && !record.bot_key.empty())
                usable.push_back(UsableBot{record.bot_key, record.token_sig});
    } catch (const std::exception& e) {
        if (detail::is_cancellation(e))
            throw;
        failure = e.what();
    }
    if (!failure.empty())
        co_return unavailable(wanted, failure);
    if (!services.registry)
        co_return unavailable(wanted, "nessun registro");

    const auto resolved = co_await resolve_channel_refs_for_access(services, wanted);
    std::set<std::string> trouble; // bot keys and signatures
    if (services.scheduler) {
        scheduler::SnapshotFilters everything;
        const auto snapshot =
            co_await services.scheduler->runtime_snapshot(kSnapshotHistory, false, everything);
        if (snapshot.ok()) {
            for (const auto& state : snapshot->value("states", json::array())) {
                const std::string status = text_of(state, "status");
                if (status != "flood" && status != "cooldown" && status != "disabled")
                    continue;
                for (const char* key : {"bot_key", "bot_sig"})
                    if (auto value = text_of(state, key); !value.empty())
                        trouble.insert(std::move(value));
            }
        } else {
            detail::logger()->debug("Stato del runtime centrale non letto: {}", snapshot.error().message);
        }
    }
    const char* column = permission_column(permission);
    const auto in_trouble = [&](const UsableBot& bot) {
        return trouble.count(bot.key) > 0 || trouble.count(bot.sig) > 0;
    };

    json per_channel = json::object();
    std::set<std::string> valid_keys, available_keys, flood_keys;
    bool empty_channel = false;
    for (const auto& ref : wanted) {
        const std::optional<std::string> channel = resolved.count(ref) > 0 ? resolved.at(ref) : ref;
        const auto rows = co_await services.registry->list_channel_access(channel, false);
        if (!rows.ok())
            co_return unavailable(wanted, rows.error().message);
        std::map<std::string, std::string> labels; // by bot key
        std::set<std::string> available_here;
        for (const auto& row : *rows) {
            if (!flag_of(row, "active") || !flag_of(row, column))
                continue;
            const std::string key = text_of(row, "bot_key");
            const std::string sig = text_of(row, "bot_sig");
            const auto bot = std::find_if(usable.begin(), usable.end(), [&](const UsableBot& b) {
                return (!key.empty() && b.key == key) || (!sig.empty() && b.sig == sig);
            });
            if (bot == usable.end())
                continue;
            std::string label = text_of(row, "display_name");
            if (label.empty())
                label = text_of(row, "bot_label");
            if (label.empty())
                label = bot->key.substr(0, kKeyLabelChars);
            labels.emplace(bot->key, label);
            valid_keys.insert(bot->key);
            if (in_trouble(*bot)) {
                flood_keys.insert(bot->key);
            } else {
                available_here.insert(bot->key);
                available_keys.insert(bot->key);
            }
        }
        json names = json::array();
        for (const auto& [key, label] : labels)
            names.push_back(label);
        empty_channel = empty_channel || available_here.empty();
        per_channel[ref] = json{{"resolved_channel_id", *channel},
                                {"valid_bots", labels.size()},
                                {"available_bots", available_here.size()},
                                {"bot_labels", std::move(names)}};
    }
    const auto [state, detail_text] = state_and_detail(wanted.size(), empty_channel, available_keys.size());
    co_return json{{"state", state},
                   {"valid_bots", valid_keys.size()},
                   {"available_bots", available_keys.size()},
                   {"flood_bots", flood_keys.size()},
                   {"channels", wanted},
                   {"per_channel", std::move(per_channel)},
                   {"detail", detail_text}};
}

} // namespace qv::identities
