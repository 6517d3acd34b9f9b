// Candidate filtering, counts and snapshots of BotRuntimeManager.

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/text/unicode.h"
#include "identities/bot_access.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "identities/scheduler/detail/manager_parts.h"
#include "storage/settings/settings_rules.h"

namespace qv::identities::scheduler {

namespace {

using nlohmann::json;
namespace store = storage::bot_access;

constexpr std::int64_t kDefaultHistoryLimit = 200;
// empty_entry sets each of these to 0 and channel_view_in_conn merges the same names, so a channel
// known only from a lease still shows all the counts.
constexpr const char* kAccessCounts[] = {"total", "readable", "sendable", "editable", "deletable"};

// An admitted candidate with the values that order it. Lower sorts first: primary bots, then the
// least busy, the least loaded and the one idle longest. The input position differs for each
// candidate, so it settles the remaining ties.
struct Ranked
{
    int primary_rank = 1;
    std::int64_t busy = 0;
    double load = 0;
    std::int64_t last_finished_at = 0;
    std::size_t position = 0;
    std::string label;
    // Points into the query's candidate list, which must stay unchanged until the chosen ones are
    // copied out.
    const Candidate* candidate = nullptr;

    // The tuple holds references to this object's members, so it is for immediate comparison and
    // must not be stored.
    [[nodiscard]] auto key() const
    {
        return std::tie(primary_rank, busy, load, last_finished_at, position, label);
    }
};

// Missing, null and non-numeric values read as 0, which lets the counters below start from an
// absent key.
std::int64_t integer_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    return it == row.end() || it->is_null() ? 0 : storage::settings::integer_value(*it).value_or(0);
}

// A value that is not a string, such as a number, reads as empty text and is not converted.
std::string text_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json empty_entry(const std::string& channel)
{
    json entry{{"channel_id", channel},
               {"leases", json::array()},
               {"cooldowns", json::array()},
               {"demands", json::array()}};
    for (const char* name : kAccessCounts)
        entry[name] = 0;
    return entry;
}

/// The channel resource view on an open connection: every channel, or the forms of one.
json channel_view_in_conn(storage::sqlite::Database& db,
                          std::int64_t now,
                          const std::optional<std::vector<std::string>>& forms)
{
    // Keyed by the canonical channel id, so rows stored under different forms of one id meet in
    // one entry.
    std::map<std::string, json> channels;
    auto entry_of = [&](const std::string& stored) -> json& {
        const std::string key = canonical_channel(stored);
        auto it = channels.find(key);
        if (it == channels.end())
            it = channels.emplace(key, empty_entry(key)).first;
        return it->second;
    };
    for (const auto& row : store::access_counts_in_conn(db, forms)) {
        json& entry = entry_of(text_of(row, "channel_id"));
        // Several rows for one channel keep the larger count and are not added up: totals of 5 and
        // 3 give 5, not 8.
        for (const char* name : kAccessCounts)
            entry[name] = std::max(integer_of(entry, name), integer_of(row, name));
    }
    const std::pair<const char*, std::vector<json>> lists[] = {
        {"leases", store::channel_leases_in_conn(db, now, forms)},
        {"cooldowns", store::channel_cooldowns_in_conn(db, now, forms)},
        {"demands", store::channel_demands_in_conn(db, now, forms)}};
    for (const auto& [list, rows] : lists) {
        // Each row is taken as a copy because its channel id is rewritten to the canonical one
        // before it joins the entry.
        for (json row : rows) {
            json& entry = entry_of(text_of(row, "channel_id"));
            row["channel_id"] = entry["channel_id"];
            entry[list].push_back(std::move(row));
        }
    }
    json out = json::object();
    for (auto& [key, entry] : channels) {
        // Sets count identities, not rows: one bot with two leases is a single busy bot, while
        // by_service below counts both leases.
        std::set<std::string> busy, cooling;
        json by_service = json::object();
        for (const auto& lease : entry["leases"]) {
            busy.insert(text_of(lease, "identity_key"));
            const std::string plugin = text_of(lease, "plugin");
            by_service[plugin] = integer_of(by_service, plugin.c_str()) + 1;
        }
        for (const auto& cooldown : entry["cooldowns"])
            cooling.insert(text_of(cooldown, "identity_key"));
        const auto held = static_cast<std::int64_t>(busy.size());
        const auto cool = static_cast<std::int64_t>(cooling.size());
        entry["busy"] = held;
        entry["cooldown"] = cool;
        // With a total of 5, 2 bots busy and 1 cooling, 2 are free. The floor matters when leases
        // or cooldowns outnumber the recorded total: 2 - 2 - 1 gives 0.
        entry["free"] = std::max<std::int64_t>(0, integer_of(entry, "total") - held - cool);
        entry["busy_by_service"] = std::move(by_service);
        out[key] = std::move(entry);
    }
    return out;
}

} // namespace

// Works in three stages: it registers the request as a demand and asks the capacity plan for a
// budget, drops the candidates that admission refuses, then ranks the rest and cuts the list to
// the budget. An empty list is a normal answer; an error means a cleanup, configuration or
// database step failed.
Result<std::vector<Candidate>> BotRuntimeManager::filter_candidates(const CandidateQuery& query) const
{
    if (auto cleaned = cleanup_expired(); !cleaned.ok())
        return cleaned.error();
    if (query.candidates.empty())
        return std::vector<Candidate>{};
    const std::string plugin = plugin_key(query.plugin, query.operation);
    const std::string operation = operation_name(query.operation, plugin);
    QV_TRY(const json config, read_config());
    // Named members, not a structured binding: the lambdas below capture them.
    const OperationRules rules = operation_rules(config, plugin, operation);
    const PluginLimits& limits = rules.limits;
    const SchedulerSettings& settings = rules.settings;
    // A blank permission falls back to the operation name; the permission configured in the limits
    // is not consulted here.
    const std::string permission =
        normalize_permission(trimmed(query.permission).empty() ? operation : query.permission);
    const std::string channel = canonical_channel(query.channel_id);
    const auto channel_keys = channel_lookup_keys(channel);
    const auto count = static_cast<std::int64_t>(query.candidates.size());
    // An absent maximum means all candidates. Zero or less asks for none and returns before a
    // demand is registered.
    std::int64_t max_bots = query.max_bots.value_or(count);
    if (max_bots <= 0)
        return std::vector<Candidate>{};
    // Never more than the candidates on offer: a maximum of 10 with 4 candidates asks the plan for
    // 4.
    const std::int64_t desired = std::min(max_bots, count);

    // Without a channel, or with the scheduler switched off, no demand is registered and the
    // caller's maximum stays the only ceiling.
    if (!channel.empty() && settings.enabled) {
        // The time is read once, so expiry, the new demand and the plan all judge by the same
        // instant.
        const std::int64_t at = now();
        const std::string when = stamp();
        const std::int64_t minimum = query.min_required.value_or(default_min_required(plugin, desired));
        std::int64_t budget = 0;
        // Expiring, registering and planning share one write call in this order, so the plan runs
        // after stale demands were handled and with this request already among the demands.
        QV_TRY_VOID(m_db.write("filter_candidates", [&](storage::sqlite::Database& tx) {
            store::expire_demands_in_conn(tx, at, when);
            // Requests without an operation id are registered under the common id "filter".
            register_demand_in_conn(tx,
                                    {.channel_id = channel,
                                     .plugin = plugin,
                                     .operation = operation,
                                     .permission = permission,
                                     .min_required = minimum,
                                     .desired = desired,
                                     .operation_id = trimmed(query.operation_id).empty()
                                                         ? std::string("filter")
                                                         : query.operation_id,
                                     .priority = plugin_priority(plugin, limits.priorities),
                                     .ttl_seconds = settings.demand_ttl_seconds,
                                     .metadata = nlohmann::json::object()},
                                    at,
                                    when);
            // Takes the larger of the offered candidates and the channel's recorded capacity: 3
            // candidates against a recorded 8 plan with 8, and an unrecorded channel (0) with 3.
            const std::int64_t capacity = std::max(count, detail::channel_capacity_or_zero(tx, channel_keys));
            // Repeats the values of the demand just registered; the plan runs with them and
            // request_budget picks this request's share out of the result by them.
            const PlanRequest wanted{plugin, operation, permission, desired, minimum};
            budget = request_budget(
                run_capacity_plan_in_conn(tx, channel, capacity, wanted, settings, at, when), wanted);
        }));
        // The write has already succeeded at this point, so returning an empty list does not undo
        // the registered demand.
        if (budget == 0)
            return std::vector<Candidate>{};
        // The plan can only lower the caller's maximum: 5 with a budget of 2 becomes 2, while 2
        // with a budget of 5 stays 2.
        max_bots = std::min(max_bots, budget);
    }

    std::vector<Ranked> usable;
    for (std::size_t position = 0; position < query.candidates.size(); ++position) {
        const Candidate& candidate = query.candidates[position];
        const CandidateIdentity identity = candidate_identity(candidate);
        const Admission admission{candidate,
                                  identity,
                                  identity_aliases(identity),
                                  plugin,
                                  operation,
                                  channel,
                                  channel_keys,
                                  permission,
                                  limits,
                                  query.trust_candidate_permissions,
                                  query.require_permission};
        Ranked ranked;
        bool blocked = false;
        // The admission check and the counts used for ranking come from the same read call. An
        // empty reason means admitted; a refused candidate skips the counting and is left out
        // below.
        QV_TRY_VOID(m_db.read("filter_candidates", [&](storage::sqlite::Database& db) {
            blocked = !admission_reason_in_conn(db, admission).empty();
            if (blocked)
                return;
            const auto state = store::find_state_in_conn(db, identity.identity_key);
            const auto leases = store::lease_counts_in_conn(db, now(), plugin, admission.aliases, {});
            // Adds the operations recorded in the bot's state to the leases found under its
            // aliases: 1 active operation and 2 leases rank as 3. A bot without a state row counts
            // only its leases.
            ranked.busy = (state ? state->active_ops : 0) + leases.bot;
            ranked.last_finished_at = state ? state->last_finished_at : 0;
        }));
        if (blocked)
            continue;
        // Stays empty until a source answers, which keeps "not primary" apart from "unknown". A
        // stored access row decides even when it says no; only without one, or when the lookup
        // fails, is the candidate's own claim used.
        std::optional<bool> primary;
        if (!channel.empty()) {
            const auto row = get_channel_access(m_db, channel, BotRef{identity.bot_key, identity.bot_sig});
            if (row.ok() && *row)
                primary = storage::settings::switch_value((**row).value("is_primary", json(0)), false);
        }
        if (!primary) {
            const json* claim = candidate.value("is_primary");
            if (claim == nullptr)
                claim = candidate.value("primary");
            if (claim != nullptr)
                primary = storage::settings::switch_value(*claim, false);
        }
        ranked.primary_rank = primary.value_or(false) ? 0 : 1;
        // A missing or unreadable load ranks as 0, level with an idle bot.
        if (const json* load = candidate.value("load"))
            ranked.load = storage::settings::decimal_value(*load).value_or(0.0);
        ranked.position = position;
        ranked.label = text::to_lower(identity.bot_label);
        ranked.candidate = &candidate;
        usable.push_back(std::move(ranked));
    }
    std::sort(
        usable.begin(), usable.end(), [](const Ranked& a, const Ranked& b) { return a.key() < b.key(); });
    std::vector<Candidate> out;
    for (const auto& ranked : usable) {
        // The cut comes after admission and ranking, so refused candidates use up no places: of 4
        // candidates with 1 refused and a maximum of 2, the best 2 of the remaining 3 are
        // returned.
        if (static_cast<std::int64_t>(out.size()) >= max_bots)
            break;
        out.push_back(*ranked.candidate);
    }
    return out;
}

// A blank plug-in or operation is passed on as no value instead of as empty text. Expired leases
// are not cleaned up first, as the snapshots do; the query gets the current time instead.
std::int64_t BotRuntimeManager::active_operation_count(std::string_view plugin,
                                                       std::string_view operation,
                                                       std::string_view channel_id) const
{
    const std::string plugin_text = trimmed(plugin);
    const std::string operation_text = trimmed(operation);
    const auto channel_keys = channel_lookup_keys(channel_id);
    const std::int64_t at = now();
    std::int64_t count = 0;
    const auto read = m_db.read("active_operation_count", [&](storage::sqlite::Database& db) {
        count = store::count_active_leases_in_conn(
            db,
            at,
            plugin_text.empty() ? std::nullopt : std::optional<std::string>(plugin_text),
            operation_text.empty() ? std::nullopt : std::optional<std::string>(operation_text),
            channel_keys);
    });
    // A failed read is logged and answered with 0, so callers cannot tell it from a channel with
    // no activity.
    if (!read.ok()) {
        detail::logger()->debug("conteggio operazioni attive non letto: {}", read.error().message);
        return 0;
    }
    return count;
}

std::int64_t BotRuntimeManager::active_streaming_count(std::string_view channel_id) const
{
    return active_operation_count("streaming", {}, channel_id);
}

Result<json> BotRuntimeManager::channel_resource_snapshot(std::string_view channel_id) const
{
    if (auto cleaned = cleanup_expired(); !cleaned.ok())
        return cleaned.error();
    const std::string channel = canonical_channel(channel_id);
    // Left without a value for a blank channel id, which makes the view cover every channel.
    std::optional<std::vector<std::string>> forms;
    if (!channel.empty())
        forms = channel_lookup_keys(channel);
    const std::int64_t at = now();
    json view;
    QV_TRY_VOID(m_db.read("channel_resource_snapshot", [&](storage::sqlite::Database& db) {
        view = channel_view_in_conn(db, at, forms);
    }));
    json out{{"now", at}, {"channels", view}};
    // The requested channel is repeated under its own key, as an empty object when the view holds
    // nothing for it; a request for all channels has no such key.
    if (!channel.empty())
        out["channel"] = view.contains(channel) ? view[channel] : json::object();
    return out;
}

// Gathers states, leases, cooldowns, flood events, channels and configuration in one read call
// with one time value, so that the parts of the snapshot fit together.
Result<json> BotRuntimeManager::runtime_snapshot(std::int64_t history_limit,
                                                 bool active_only,
                                                 const SnapshotFilters& filters) const
{
    if (auto cleaned = cleanup_expired(); !cleaned.ok())
        return cleaned.error();
    store::FloodFilter flood;
    // Zero selects the default of 200 and a negative limit becomes 1. The floor is applied before
    // the conversion to an unsigned size, where -5 would turn into a huge number.
    flood.limit = static_cast<std::size_t>(history_limit == 0 ? kDefaultHistoryLimit
                                                              : std::max<std::int64_t>(1, history_limit));
    flood.active_only = active_only;
    // These filters go only to the flood query; states, leases, cooldowns and channel resources
    // are listed whatever the filters say.
    flood.bot = lower_trimmed(filters.bot);
    flood.channel_id = lower_trimmed(filters.channel_id);
    flood.plugin = lower_trimmed(filters.plugin);
    flood.operation = lower_trimmed(filters.operation);
    flood.status = lower_trimmed(filters.status);
    flood.started_from = std::max<std::int64_t>(0, filters.started_from);
    flood.started_to = std::max<std::int64_t>(0, filters.started_to);
    const std::int64_t at = now();
    json out;
    QV_TRY_VOID(m_db.read("runtime_snapshot", [&](storage::sqlite::Database& db) {
        const auto states = store::state_rows_in_conn(db, at);
        const auto leases = store::open_leases_in_conn(db);
        const auto cooldowns = store::running_cooldown_rows_in_conn(db, at);
        const auto floods = store::flood_rows_in_conn(db, at, flood);
        // The keys set here also act as the list of statuses counted below: a state whose status
        // has no key is skipped, so a new status needs its key here.
        json summary{{"available", 0},
                     {"in_use", 0},
                     {"cooldown", 0},
                     {"flood", 0},
                     {"disabled", 0},
                     {"active_operations", static_cast<std::int64_t>(leases.size())},
                     {"queued_operations", 0},
                     {"next_retry_at", 0}};
        // "flood" is left out because that figure is counted from the flood events further down.
        for (const auto& state : states)
            if (const std::string status = text_of(state, "status");
                summary.contains(status) && status != "flood")
                summary[status] = summary[status].get<std::int64_t>() + 1;
        // Queued leases are part of active_operations too, which is the number of all open rows: 5
        // rows with 2 queued give 5 and 2.
        for (const auto& lease : leases)
            if (text_of(lease, "status") == "queued")
                summary["queued_operations"] = summary["queued_operations"].get<std::int64_t>() + 1;
        std::int64_t next_retry = 0;
        for (const auto& event : floods) {
            // Counted from the rows the flood query returned, so the filters and the history limit
            // affect this figure and next_retry_at.
            if (text_of(event, "status") == "flood" && integer_of(event, "remaining") > 0)
                summary["flood"] = summary["flood"].get<std::int64_t>() + 1;
            const std::int64_t retry = integer_of(event, "retry_at");
            // Keeps the earliest retry still ahead, with 0 meaning none: at time 100, retries at
            // 90, 130 and 120 give 120.
            if (retry > at && (next_retry == 0 || retry < next_retry))
                next_retry = retry;
        }
        summary["next_retry_at"] = next_retry;
        out = json{{"now", at},
                   {"summary", std::move(summary)},
                   {"states", states},
                   {"leases", leases},
                   {"cooldowns", cooldowns},
                   {"floods", floods},
                   {"channel_resources",
                    json{{"now", at}, {"channels", channel_view_in_conn(db, at, std::nullopt)}}},
                   {"config", effective_runtime_config(store::read_runtime_config_in_conn(db))}};
    }));
    return out;
}

} // namespace qv::identities::scheduler
