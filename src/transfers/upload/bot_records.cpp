#include "transfers/upload/bot_records.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "identities/bot_access.h"
#include "identities/bot_tokens.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "identities/upload_library_bots.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload {

using Json = nlohmann::json;
namespace scheduler = identities::scheduler;

namespace {

auto logger()
{
    return log::get("upload.bot");
}

/// A text or number member as trimmed text; empty for anything else.
std::string field(const Json& record, const char* name)
{
    if (!record.is_object())
        return {};
    const auto it = record.find(name);
    if (it == record.end())
        return {};
    if (it->is_string())
        return std::string(text::trim_ascii(it->get<std::string>()));
    if (it->is_number_integer())
        return std::to_string(it->get<std::int64_t>());
    return {};
}

std::string first_of(std::initializer_list<std::string> values)
{
    for (const auto& v : values)
        if (!v.empty())
            return v;
    return {};
}

bool flag(const Json& record, const char* name)
{
    const auto it = record.find(name);
    if (it == record.end() || it->is_null())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (const auto n = qv::json::whole_number(*it))
        return *n > 0;
    return false;
}

const UploadTunables& tunables_of(const BotRecordSources& sources)
{
    return sources.tunables ? *sources.tunables : UploadTunables::current();
}

/// A copy of `record` with the keys an upload record adds.
Json upload_record(const Json& record,
                   const std::string& bot_key,
                   const Json& library_id,
                   std::int64_t priority,
                   bool is_primary,
                   const std::string& channel_status,
                   const std::string& label)
{
    Json out = record;
    out["bot_key"] = bot_key;
    out["library_id"] = library_id;
    out["priority"] = priority;
    out["is_primary"] = is_primary ? 1 : 0;
    out["channel_status"] = channel_status;
    out["label"] = label;
    return out;
}

std::vector<Json> registry_records(const std::string& channel_id,
                                   const UploadTokenMaps& maps,
                                   const BotRecordSources& sources)
{
    if (sources.access) {
        identities::ChannelBotQuery query;
        query.permission = "send";
        auto records = identities::configured_channel_bot_records(*sources.access, channel_id, query);
        if (records.ok()) {
            std::vector<Json> out;
            std::int64_t position = 0;
            for (auto& record : *records) {
                const std::string key = field(record, "bot_key");
                if (key.empty())
                    continue;
                if (!record.contains("library_id"))
                    record["library_id"] = nullptr;
                record["priority"] = position++;
                record["is_primary"] = flag(record, "is_primary") ? 1 : 0;
                if (field(record, "channel_status").empty())
                    record["channel_status"] = std::string(identities::access_words::kSaved);
                out.push_back(std::move(record));
            }
            return out;
        }
        logger()->debug("Registro permessi bot upload non leggibile: {}", records.error().message);
    }
    return channel_access_upload_records(channel_id, maps, sources);
}

/// Library links of the channel after the registry's records; `library_ids` gets every library that
/// has a usable link there.
std::vector<Json> library_records(const std::string& channel_id,
                                  const UploadTokenMaps& maps,
                                  const BotRecordSources& sources,
                                  const std::set<std::string>& listed,
                                  std::set<std::int64_t>& library_ids)
{
    std::vector<Json> out;
    identities::UploadLibraryBots* library = sources.library;
    if (!library)
        return out;
    std::map<std::string, Json> merged = maps.by_key;
    if (auto assigned = library->assigned_library_bot_tokens(); assigned.ok()) {
        for (const auto& bot : *assigned) {
            const auto it = merged.find(field(bot, "bot_key"));
            if (!bot.is_object() || it == merged.end())
                continue;
            for (const auto& [name, value] : bot.items()) {
                if (value.is_null() || (value.is_string() && text::trim_ascii(value.get<std::string>()).empty()))
                    continue;
                it->second[name] = value;
            }
        }
    }
    auto ids = library->library_ids_for_channel(channel_id);
    if (!ids.ok())
        return out;
    std::vector<std::int64_t> ordered = *ids;
    std::sort(ordered.begin(), ordered.end());
    std::set<std::string> taken = listed;
    for (const std::int64_t id : ordered) {
        auto links = library->list_library_bot_links(id);
        if (!links.ok())
            continue;
        for (const auto& link : *links) {
            if (!link.is_object())
                continue;
            const std::string key = field(link, "bot_key");
            const auto library_id = link.contains("library_id") ? qv::json::whole_number(link["library_id"]) : std::optional<std::int64_t>(id);
            if (key.empty() || !library_id)
                continue;
            const std::string status = first_of({text::to_lower(field(link, "channel_status")), "unknown"});
            if (status == "invalid")
                continue;
            if (const auto it = link.find("can_send"); it != link.end() && !it->is_null()) {
                const auto can = qv::json::whole_number(*it);
                const bool refuses = (it->is_boolean() && !it->get<bool>()) || (can && *can <= 0);
                if (refuses && status != "unknown" && status != "candidate")
                    continue;
            }
            library_ids.insert(*library_id);
            const auto record = merged.find(key);
            if (record == merged.end() || taken.count(key))
                continue;
            if (sources.access) {
                auto allows = identities::bot_channel_allows(*sources.access, channel_id, {key, ""}, "send");
                if (allows.ok() && allows->has_value() && !**allows)
                    continue;
            }
            std::int64_t priority = qv::json::whole_number(link.value("priority", Json())).value_or(0);
            if (priority == 0)
                priority = 100;
            const std::string label = first_of(
                {field(link, "username"), field(link, "label"), field(record->second, "token_hint"), key.substr(0, 8)});
            out.push_back(upload_record(record->second, key, *library_id, priority, flag(link, "is_primary"), status, label));
            taken.insert(key);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
        return std::make_tuple(!flag(a, "is_primary"), a["priority"].get<std::int64_t>(), field(a, "bot_key")) <
               std::make_tuple(!flag(b, "is_primary"), b["priority"].get<std::int64_t>(), field(b, "bot_key"));
    });
    return out;
}

} // namespace

UploadTokenMaps configured_upload_bot_records(const BotRecordSources& sources)
{
    UploadTokenMaps maps;
    std::vector<Json> records;
    try {
        records = sources.token_records ? sources.token_records() : identities::configured_token_records(true, true);
    } catch (const std::exception& e) {
        logger()->debug("Token bot upload non leggibili: {}", e.what());
        return maps;
    }
    for (const auto& record : records) {
        if (!record.is_object() || flag(record, "primary") ||
            field(record, "source") == identities::kSourcePluginBot || field(record, "token").empty())
            continue;
        const std::string key = field(record, "bot_key");
        if (key.empty() || maps.by_key.count(key))
            continue;
        maps.order.push_back(key);
        maps.by_key.emplace(key, record);
        const std::string sig = first_of({field(record, "bot_sig"), field(record, "token_sig")});
        if (!sig.empty())
            maps.by_sig.emplace(sig, record);
    }
    return maps;
}

std::vector<Json> channel_access_upload_records(const std::string& channel_id,
                                                const UploadTokenMaps& maps,
                                                const BotRecordSources& sources)
{
    std::vector<Json> out;
    if (!sources.access)
        return out;
    auto rows = identities::list_channel_access(*sources.access, channel_id);
    if (!rows.ok())
        return out;
    std::set<std::string> taken;
    std::int64_t position = 0;
    for (const auto& row : *rows) {
        const std::int64_t priority = position++;
        const Json* token = nullptr;
        if (const auto it = maps.by_key.find(field(row, "bot_key")); it != maps.by_key.end())
            token = &it->second;
        else if (const auto by = maps.by_sig.find(first_of({field(row, "bot_sig"), field(row, "token_sig")}));
                 by != maps.by_sig.end())
            token = &by->second;
        if (!token)
            continue;
        const std::string key = field(*token, "bot_key");
        if (key.empty() || taken.count(key) || !(flag(row, "can_send") || flag(row, "is_admin")))
            continue;
        const std::string status = first_of({text::to_lower(field(row, "status")), std::string(identities::access_words::kSaved)});
        const std::string label = first_of({field(row, "bot_username"),
                                            field(row, "bot_label"),
                                            field(*token, "username"),
                                            field(*token, "display_name"),
                                            field(*token, "token_hint"),
                                            key.substr(0, 8)});
        Json record = upload_record(*token, key, nullptr, priority, flag(row, "is_primary"), status, label);
        for (const char* name : {"can_read", "can_edit", "can_delete", "is_admin"})
            record[name] = flag(row, name) ? 1 : 0;
        record["can_send"] = 1;
        taken.insert(key);
        out.push_back(std::move(record));
    }
    std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
        return std::make_tuple(!flag(a, "is_primary"), text::casefold(field(a, "label"))) <
               std::make_tuple(!flag(b, "is_primary"), text::casefold(field(b, "label")));
    });
    return out;
}

std::vector<Json> bot_records_for_channel(const std::string& channel_id, const BotRecordSources& sources)
{
    const UploadTunables& tunables = tunables_of(sources);
    if (!tunables.bot_lane)
        return {};
    const UploadTokenMaps maps = configured_upload_bot_records(sources);
    std::vector<Json> out = registry_records(channel_id, maps, sources);
    const bool registered = !out.empty();
    std::set<std::string> listed;
    for (const auto& record : out)
        listed.insert(field(record, "bot_key"));
    std::set<std::int64_t> library_ids;
    for (auto& record : library_records(channel_id, maps, sources, listed, library_ids)) {
        listed.insert(field(record, "bot_key"));
        out.push_back(std::move(record));
    }

    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(tunables.bot_pool_limit, 0));
    if (tunables.bot_discovery && !registered && (limit == 0 || out.size() < limit)) {
        const Json smallest = library_ids.empty() ? Json(nullptr) : Json(*library_ids.begin());
        for (const auto& key : maps.order) {
            if (limit != 0 && out.size() >= limit)
                break;
            const Json& record = maps.by_key.at(key);
            if (listed.count(key) || field(record, "token").empty())
                continue;
            const std::string label = first_of({field(record, "username"),
                                                field(record, "display_name"),
                                                field(record, "token_hint"),
                                                identities::mask_token(field(record, "token"))});
            Json candidate = upload_record(record, key, smallest, 1000, false, "candidate", label);
            candidate["upload_candidate_probe"] = true;
            listed.insert(key);
            out.push_back(std::move(candidate));
        }
    }

    if (sources.scheduler && !out.empty()) {
        scheduler::CandidateQuery query;
        for (const auto& record : out)
            query.candidates.emplace_back(record);
        query.channel_id = channel_id;
        query.plugin = "upload";
        query.operation = "send_file";
        query.permission = "send";
        try {
            auto kept = sources.scheduler->filter_candidates(query);
            if (!kept.ok())
                throw std::runtime_error(kept.error().message);
            // The scheduler answers copies without the token: map them back to the records.
            std::map<std::string, std::size_t> by_identity;
            for (std::size_t i = 0; i < out.size(); ++i)
                by_identity.emplace(scheduler::candidate_identity(query.candidates[i]).identity_key, i);
            std::vector<Json> narrowed;
            for (const auto& candidate : *kept) {
                const auto it = by_identity.find(scheduler::candidate_identity(candidate).identity_key);
                if (it != by_identity.end())
                    narrowed.push_back(out[it->second]);
            }
            out = std::move(narrowed);
        } catch (const std::exception& e) {
            logger()->debug("Filtro runtime centrale upload fallito: {}", e.what());
        }
    }
    return out;
}

std::vector<Json> valid_upload_bot_records(const std::vector<Json>& records)
{
    std::vector<Json> out;
    for (const auto& record : records)
        if (record.is_object() && !flag(record, "upload_candidate_probe"))
            out.push_back(record);
    return out;
}

bool bot_can_upload_size(const Json& total_size, const UploadTunables& tunables)
{
    std::optional<std::int64_t> size = qv::json::whole_number(total_size);
    if (!size && total_size.is_string())
        size = parse_tunable_int(total_size.get<std::string>());
    return size && *size >= 0 && *size <= tunables.bot_file_max();
}

bool allow_client_spillover_from_bot_queue(std::int64_t pending_bot_count, bool bot_ready, std::int64_t active_bot_limit)
{
    if (pending_bot_count <= 0)
        return false;
    if (!bot_ready || active_bot_limit <= 0)
        return true;
    return pending_bot_count > std::max<std::int64_t>(1, active_bot_limit);
}

} // namespace qv::transfers::upload
