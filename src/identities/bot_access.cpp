#include "identities/bot_access.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/worker_pool.h"
#include "identities/bot_tokens.h"
#include "storage/bot_access/channel_access_table.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/formats/text_scan.h"
#include "storage/settings/settings_rules.h"

namespace qv::identities {

namespace {

namespace store = storage::bot_access;
namespace settings = storage::settings;
using nlohmann::json;
using store::AccessFlags;

constexpr std::array<const char*, 6> kAccessFlags = {
    "can_read", "can_send", "can_edit", "can_delete", "is_admin", "is_member"};
constexpr std::array<const char*, 7> kStoredFlags = {
    "can_read", "can_send", "can_edit", "can_delete", "is_admin", "is_member", "is_primary"};

constexpr std::array<std::string_view, 3> kAbsentStatuses = {
    access_words::kNotFound, access_words::kNotPresent, access_words::kAbsent};
constexpr std::array<std::string_view, 7> kNeverAuthoritativeStatuses = {access_words::kBotError,
                                                                         access_words::kFloodWait,
                                                                         access_words::kAdminLimit,
                                                                         access_words::kAdminFailed,
                                                                         access_words::kPostponedFlood,
                                                                         access_words::kChannelUnresolved,
                                                                         access_words::kAccountRights};
// A detail naming a passing failure, or the user account's own trouble with the channel, never proves
// the bot absent.
constexpr std::array<std::string_view, 7> kTransientMarkers = {
    "flood", "wait", "timeout", "temporar", "connection", "server closed", "canale non risolto"};
constexpr std::array<std::string_view, 7> kAbsenceMarkers = {"usernotparticipant",
                                                             "not participant",
                                                             "participant_id_invalid",
                                                             "not in the chat",
                                                             "channelprivate",
                                                             "private channel",
                                                             "not found as participant"};

auto logger()
{
    return qv::log::get("bot_access_db");
}

std::string field(const json& row, const char* key)
{
    if (!row.is_object())
        return {};
    const auto it = row.find(key);
    return it == row.end() ? std::string() : std::string(text::trim_unicode(settings::value_text(*it)));
}

bool flag(const json& row, const char* key)
{
    if (!row.is_object())
        return false;
    const auto it = row.find(key);
    return it != row.end() && settings::switch_value(*it, false);
}

std::int64_t integer(const json& row, const char* key)
{
    const auto it = row.find(key);
    return it == row.end() ? 0 : settings::integer_value(*it).value_or(0);
}

std::string lower(std::string_view text)
{
    return text::to_lower(text::trim_unicode(text));
}

bool has_access(const json& row)
{
    return std::any_of(
        kAccessFlags.begin(), kAccessFlags.end(), [&](const char* key) { return flag(row, key); });
}

bool has_privileged_access(const AccessFlags& f)
{
    return f.can_send || f.can_edit || f.can_delete || f.is_admin;
}

template <std::size_t N> bool one_of(const std::string& value, const std::array<std::string_view, N>& words)
{
    return std::find(words.begin(), words.end(), value) != words.end();
}

template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& words)
{
    return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
        return text.find(word) != std::string::npos;
    });
}

std::string first_non_empty(std::initializer_list<std::string> values)
{
    for (const auto& value : values)
        if (!value.empty())
            return value;
    return {};
}

AccessFlags flags_of(const json& row)
{
    return {flag(row, "can_read"),
            flag(row, "can_send"),
            flag(row, "can_edit"),
            flag(row, "can_delete"),
            flag(row, "is_admin"),
            flag(row, "is_member"),
            flag(row, "is_primary")};
}

void put_flags(json& row, const AccessFlags& f)
{
    const bool values[] = {
        f.can_read, f.can_send, f.can_edit, f.can_delete, f.is_admin, f.is_member, f.is_primary};
    for (std::size_t i = 0; i < kStoredFlags.size(); ++i)
        row[kStoredFlags[i]] = values[i] ? 1 : 0;
}

std::string cut_detail(const std::string& detail)
{
    return settings::utf8_prefix(detail, kMaxDetailChars);
}

std::string permissions_json(const AccessFlags& f, const std::string& role, const std::string& detail)
{
    const json permissions{{"can_read", f.can_read},
                           {"can_send", f.can_send},
                           {"can_edit", f.can_edit},
                           {"can_delete", f.can_delete},
                           {"is_admin", f.is_admin},
                           {"is_member", f.is_member},
                           {"role", role},
                           {"detail", detail}};
    return qv::json::write(permissions, qv::json::spaced_sorted());
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

/// The channel's forms; empty for a blank channel.
std::vector<std::string> channel_forms(std::string_view channel_id)
{
    return storage::channel_id_variants(channel_id);
}

BotRef trimmed(const BotRef& bot)
{
    return {std::string(text::trim_unicode(bot.bot_key)), std::string(text::trim_unicode(bot.bot_sig))};
}

} // namespace

std::vector<json> normalize_access_rows(const json& rows)
{
    std::vector<json> out;
    if (!rows.is_array())
        return out;
    for (const auto& item : rows) {
        if (!item.is_object())
            continue;
        json row = item;
        const std::string channel = field(row, "channel_id");
        std::string sig = first_non_empty({field(row, "token_sig"), field(row, "bot_sig")});
        std::string key = field(row, "bot_key");
        std::string id = field(row, "token_id");
        const std::string token = field(row, "token");
        if (!token.empty()) {
            if (key.empty())
                key = bot_key(token);
            if (sig.empty())
                sig = token_sig(token);
            if (id.empty())
                id = token_id(token);
            // The raw token goes no further than this: rows are stored, logged and shown.
            row.erase("token");
            for (const char* text_key : {"status", "detail"})
                if (row.contains(text_key) && row[text_key].is_string())
                    row[text_key] = redact_token(row[text_key].get<std::string>(), token);
        }
        if (channel.empty() || sig.empty())
            continue;
        row["channel_id"] = channel;
        row["bot_sig"] = sig;
        row["token_sig"] = sig;
        row["bot_key"] = key;
        row["token_id"] = id;
        row["bot_label"] = first_non_empty({field(row, "bot_username"),
                                            field(row, "bot_label"),
                                            field(row, "bot_name"),
                                            id,
                                            key.substr(0, 8)});
        const bool active = has_access(row);
        put_flags(row, flags_of(row));
        row["active"] = active ? 1 : 0;
        const auto ok = row.find("ok");
        row["ok"] = ok != row.end() && !ok->is_null() ? settings::switch_value(*ok, false) : active;
        out.push_back(std::move(row));
    }
    return out;
}

bool row_prunes_access(const json& row)
{
    if (flag(row, "remove_from_access"))
        return true;
    if (has_access(row))
        return false;
    const std::string status = lower(field(row, "status"));
    if (one_of(status, kAbsentStatuses))
        return true;
    if (one_of(status, kNeverAuthoritativeStatuses))
        return false;
    const std::string detail = lower(field(row, "detail"));
    if (contains_any(detail, kTransientMarkers))
        return false;
    return contains_any(detail, kAbsenceMarkers);
}

Result<AccessSaveCounts>
save_channel_access_rows(const store::BotAccessDb& db, const json& rows, const SaveAccessOptions& options)
{
    const std::vector<json> normalized = normalize_access_rows(rows);
    if (normalized.empty())
        return AccessSaveCounts{};
    const auto now = db.clock().system_now();
    const std::int64_t now_seconds = unix_seconds(now);
    const std::string stamp = store::now_iso(db.clock());
    const std::string given_tag = lower(options.source);
    const std::int64_t fail_expiry = now_seconds + std::max<std::int64_t>(1, options.fail_ttl_seconds);

    AccessSaveCounts counts;
    auto saved = db.write("save_channel_access_rows", [&](storage::sqlite::Database& tx) {
        counts = AccessSaveCounts{};
        counts.rows = static_cast<int>(normalized.size());
        for (json row : normalized) {
            const std::string tag = given_tag.empty() ? lower(field(row, "source")) : given_tag;
            const std::string channel = row["channel_id"].get<std::string>();
            const std::string sig = row["bot_sig"].get<std::string>();
            const auto stored = store::find_access_in_conn(tx, channel, sig);
            bool active = has_access(row);

            if (tag.rfind(kStreamSourcePrefix, 0) == 0 && stored && has_privileged_access(stored->flags)) {
                if (!active) {
                    logger()->info("Ignoro downgrade {} per {}/{}: preservo permessi admin/delete salvati.",
                                   tag,
                                   channel,
                                   field(row, "bot_label"));
                    ++counts.inactive;
                    continue;
                }
                AccessFlags merged = flags_of(row);
                merged.can_send = merged.can_send || stored->flags.can_send;
                merged.can_edit = merged.can_edit || stored->flags.can_edit;
                merged.can_delete = merged.can_delete || stored->flags.can_delete;
                merged.is_admin = merged.is_admin || stored->flags.is_admin;
                merged.is_member = merged.is_member || stored->flags.is_member;
                merged.is_primary = merged.is_primary || stored->flags.is_primary;
                put_flags(row, merged);
                const std::string status = lower(field(row, "status"));
                if (!stored->status.empty() &&
                    (status == access_words::kReadOk || status == access_words::kOk))
                    row["status"] = stored->status;
                active = has_access(row);
            }
            const bool prunes = row_prunes_access(row);
            ++(active ? counts.active : counts.inactive);

            // A passing failure never overwrites a good row.
            if (!active && !prunes && stored && stored->active)
                continue;
            const std::string source = tag.empty() ? std::string(kSourceSettingsDetect) : tag;
            const std::string detail = cut_detail(field(row, "detail"));
            if (prunes && !active && stored) {
                store::AccessClear clear;
                clear.status = first_non_empty({field(row, "status"), std::string(access_words::kAbsent)});
                clear.detail = detail;
                clear.source = source;
                clear.checked_at = now_seconds;
                clear.stamp = stamp;
                if (store::clear_access_in_conn(tx, channel, sig, clear))
                    ++counts.removed;
                continue;
            }
            store::AccessWrite write;
            write.channel_id = channel;
            write.bot_sig = sig;
            write.bot_key = field(row, "bot_key");
            write.token_id = field(row, "token_id");
            write.bot_label = field(row, "bot_label");
            write.bot_username = first_non_empty({field(row, "bot_username"), field(row, "username")});
            write.flags = flags_of(row);
            write.active = active;
            write.status = field(row, "status");
            write.detail = detail;
            write.role = field(row, "role");
            write.source = source;
            write.permissions_json = permissions_json(write.flags, write.role, detail);
            write.checked_at = now_seconds;
            write.expires_at = active || prunes ? 0 : fail_expiry;
            write.stamp = stamp;
            store::upsert_access_in_conn(tx, write);
        }
    });
    if (!saved.ok())
        return saved.error();
    return counts;
}

Result<std::vector<json>> list_channel_access(const store::BotAccessDb& db,
                                              const std::optional<std::string>& channel_id,
                                              bool include_inactive)
{
    std::optional<std::vector<std::string>> forms;
    if (channel_id) {
        forms = channel_forms(*channel_id);
        if (forms->empty())
            return std::vector<json>{};
    }
    std::vector<json> rows;
    QV_TRY_VOID(db.read("list_channel_access", [&](storage::sqlite::Database& conn) {
        rows = store::list_access_in_conn(conn, forms, include_inactive);
    }));
    return rows;
}

Result<std::optional<json>>
get_channel_access(const store::BotAccessDb& db, std::string_view channel_id, const BotRef& bot)
{
    const BotRef ref = trimmed(bot);
    const auto forms = channel_forms(channel_id);
    if (forms.empty() || (ref.bot_key.empty() && ref.bot_sig.empty()))
        return std::optional<json>{};
    std::optional<json> row;
    QV_TRY_VOID(db.read("get_channel_access", [&](storage::sqlite::Database& conn) {
        row = store::freshest_access_in_conn(conn, forms, ref.bot_key, ref.bot_sig);
    }));
    return row;
}

bool row_allows(const json& row, std::string_view permission)
{
    if (!flag(row, "active"))
        return false;
    const std::string word = lower(permission);
    if (word == "admin")
        return flag(row, "is_admin");
    if (word == "send")
        return flag(row, "can_send");
    if (word == "edit")
        return flag(row, "can_edit");
    if (word == "delete")
        return flag(row, "can_delete");
    return flag(row, "is_admin") || flag(row, "can_read") || flag(row, "is_member");
}

Result<std::optional<bool>> bot_channel_allows(const store::BotAccessDb& db,
                                               std::string_view channel_id,
                                               const BotRef& bot,
                                               std::string_view permission)
{
    QV_TRY(const auto row, get_channel_access(db, channel_id, bot));
    if (!row)
        return std::optional<bool>{};
    if (!flag(*row, "active"))
        return row_prunes_access(*row) ? std::optional<bool>(false) : std::optional<bool>{};
    return std::optional<bool>(row_allows(*row, permission));
}

Result<std::vector<json>> configured_channel_bot_records(const store::BotAccessDb& db,
                                                         std::string_view channel_id,
                                                         const ChannelBotQuery& query)
{
    std::vector<BotTokenRecord> records;
    try {
        for (auto& record : token_records(true, true)) {
            if (record.token.empty() || (record.primary && !query.include_default) ||
                (record.source == kSourcePluginBot && !query.include_plugin))
                continue;
            records.push_back(std::move(record));
        }
    } catch (const std::exception& e) {
        logger()->debug("token dei bot non leggibili: {}", e.what());
        return std::vector<json>{};
    }
    std::unordered_map<std::string, std::size_t> by_key, by_sig;
    for (std::size_t i = 0; i < records.size(); ++i) {
        by_key.emplace(records[i].bot_key, i);
        by_sig.emplace(records[i].token_sig, i);
    }

    QV_TRY(const auto rows, list_channel_access(db, std::string(channel_id), query.include_inactive));
    const std::int64_t now = unix_seconds(db.clock().system_now());

    struct Candidate
    {
        bool stale;
        bool primary;
        std::size_t position;
        std::string folded_label;
        json record;
    };

    std::vector<Candidate> candidates;
    for (std::size_t position = 0; position < rows.size(); ++position) {
        const json& row = rows[position];
        if (!row_allows(row, query.permission))
            continue;
        const std::string row_key = field(row, "bot_key");
        const std::string row_sig = field(row, "bot_sig");
        std::optional<std::size_t> match;
        if (const auto it = by_key.find(row_key); !row_key.empty() && it != by_key.end())
            match = it->second;
        else if (const auto by = by_sig.find(row_sig); by != by_sig.end())
            match = by->second;
        if (!match)
            continue;
        const BotTokenRecord& token = records[*match];
        const std::string key = first_non_empty({token.bot_key, row_key});
        if (key.empty())
            continue;
        json out = token.to_json();
        const std::string sig = first_non_empty({token.token_sig, row_sig});
        out["bot_key"] = key;
        out["bot_sig"] = sig;
        out["token_sig"] = sig;
        out["token_id"] = first_non_empty({token.token_id, field(row, "token_id")});
        for (const char* name : kStoredFlags)
            out[name] = flag(row, name) ? 1 : 0;
        const std::int64_t expires_at = integer(row, "expires_at");
        const bool stale = expires_at != 0 && expires_at <= now;
        out["access_expires_at"] = expires_at;
        out["access_stale"] = stale ? 1 : 0;
        out["channel_status"] =
            first_non_empty({lower(field(row, "status")), std::string(access_words::kSaved)});
        const std::string label = first_non_empty({field(row, "bot_username"),
                                                   field(row, "bot_label"),
                                                   field(row, "display_name"),
                                                   token.username,
                                                   token.display_name,
                                                   token.token_hint,
                                                   key.substr(0, 8)});
        out["label"] = label;
        candidates.push_back(
            {stale, flag(row, "is_primary"), position, text::casefold(label), std::move(out)});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.stale, b.primary, a.position, a.folded_label) <
               std::tie(b.stale, a.primary, b.position, b.folded_label);
    });

    std::vector<json> out;
    std::unordered_set<std::string> seen;
    const std::size_t limit =
        query.max_bots && *query.max_bots >= 0 ? static_cast<std::size_t>(*query.max_bots) : candidates.size();
    for (auto& candidate : candidates) {
        if (out.size() >= limit)
            break;
        if (seen.insert(candidate.record["bot_key"].get<std::string>()).second)
            out.push_back(std::move(candidate.record));
    }
    return out;
}

Result<int>
set_primary_for_channel(const store::BotAccessDb& db, std::string_view channel_id, std::string_view bot_key)
{
    const std::string key(text::trim_unicode(bot_key));
    const auto forms = channel_forms(channel_id);
    if (key.empty() || forms.empty())
        return 0;
    const std::string stamp = store::now_iso(db.clock());
    bool eligible = false;
    int rows = 0;
    QV_TRY_VOID(db.write("set_primary_for_channel", [&](storage::sqlite::Database& tx) {
        rows = 0;
        eligible = store::primary_eligible_in_conn(tx, forms, key);
        if (eligible)
            rows = store::set_primary_in_conn(tx, forms, key, stamp);
    }));
    if (!eligible)
        return Error(ErrorCode::invalid_argument, kPrimaryNotEligible);
    return rows;
}

Result<int>
remove_channel_access(const store::BotAccessDb& db, std::string_view channel_id, const BotRef& bot)
{
    const BotRef ref = trimmed(bot);
    const auto forms = channel_forms(channel_id);
    if (forms.empty() || (ref.bot_key.empty() && ref.bot_sig.empty()))
        return 0;
    store::AccessRemoval removal;
    removal.status = access_words::kRemoved;
    removal.role = access_words::kRemoved;
    removal.detail = access_words::kRemovedDetail;
    removal.source = kSourceSettingsRemove;
    removal.permissions_json = permissions_json(AccessFlags{}, removal.role, removal.detail);
    removal.checked_at = unix_seconds(db.clock().system_now());
    removal.stamp = store::now_iso(db.clock());
    int rows = 0;
    QV_TRY_VOID(db.write("remove_channel_access", [&](storage::sqlite::Database& tx) {
        rows = store::remove_access_in_conn(tx, forms, ref.bot_key, ref.bot_sig, removal);
    }));
    return rows;
}

AsyncBotAccess::AsyncBotAccess(WorkerPool& pool, store::BotAccessDb db)
    : m_owned_runner(std::make_unique<WorkerPoolRunner>(pool))
    , m_runner(*m_owned_runner)
    , m_db(std::move(db))
{}

AsyncBotAccess::AsyncBotAccess(BlockingRunner& runner, store::BotAccessDb db)
    : m_runner(runner)
    , m_db(std::move(db))
{}

AsyncBotAccess::~AsyncBotAccess() = default;

boost::asio::awaitable<Result<AccessSaveCounts>>
AsyncBotAccess::save_channel_access_rows(json rows, SaveAccessOptions options)
{
    return run_blocking<Result<AccessSaveCounts>>(
        m_runner, [db = m_db, rows = std::move(rows), options = std::move(options), writes = m_writes] {
            auto saved = identities::save_channel_access_rows(db, rows, options);
            ++*writes;
            return saved;
        });
}

boost::asio::awaitable<Result<std::vector<json>>>
AsyncBotAccess::list_channel_access(std::optional<std::string> channel_id, bool include_inactive)
{
    return run_blocking<Result<std::vector<json>>>(
        m_runner, [db = m_db, channel_id = std::move(channel_id), include_inactive] {
            return identities::list_channel_access(db, channel_id, include_inactive);
        });
}

boost::asio::awaitable<Result<AccessSaveCounts>> AsyncBotAccess::save_channel_access_rows(json rows)
{
    return save_channel_access_rows(std::move(rows), SaveAccessOptions());
}

boost::asio::awaitable<Result<std::vector<json>>> AsyncBotAccess::list_channel_access()
{
    return list_channel_access(std::nullopt, false);
}

boost::asio::awaitable<Result<std::optional<bool>>> AsyncBotAccess::bot_channel_allows(std::string channel_id,
                                                                                       BotRef bot)
{
    return bot_channel_allows(std::move(channel_id), std::move(bot), "read");
}

boost::asio::awaitable<Result<std::vector<json>>>
AsyncBotAccess::configured_channel_bot_records(std::string channel_id)
{
    return configured_channel_bot_records(std::move(channel_id), ChannelBotQuery());
}

boost::asio::awaitable<Result<std::optional<json>>> AsyncBotAccess::get_channel_access(std::string channel_id,
                                                                                       BotRef bot)
{
    return run_blocking<Result<std::optional<json>>>(
        m_runner, [db = m_db, channel_id = std::move(channel_id), bot = std::move(bot)] {
            return identities::get_channel_access(db, channel_id, bot);
        });
}

boost::asio::awaitable<Result<std::optional<bool>>>
AsyncBotAccess::bot_channel_allows(std::string channel_id, BotRef bot, std::string permission)
{
    return run_blocking<Result<std::optional<bool>>>(m_runner,
                                                     [db = m_db,
                                                      channel_id = std::move(channel_id),
                                                      bot = std::move(bot),
                                                      permission = std::move(permission)] {
                                                         return identities::bot_channel_allows(
                                                             db, channel_id, bot, permission);
                                                     });
}

boost::asio::awaitable<Result<std::vector<json>>>
AsyncBotAccess::configured_channel_bot_records(std::string channel_id, ChannelBotQuery query)
{
    return run_blocking<Result<std::vector<json>>>(
        m_runner, [db = m_db, channel_id = std::move(channel_id), query = std::move(query)] {
            return identities::configured_channel_bot_records(db, channel_id, query);
        });
}

boost::asio::awaitable<Result<int>> AsyncBotAccess::set_primary_for_channel(std::string channel_id,
                                                                            std::string bot_key)
{
    return run_blocking<Result<int>>(
        m_runner,
        [db = m_db, channel_id = std::move(channel_id), bot_key = std::move(bot_key), writes = m_writes] {
            auto set = identities::set_primary_for_channel(db, channel_id, bot_key);
            ++*writes;
            return set;
        });
}

boost::asio::awaitable<Result<int>> AsyncBotAccess::remove_channel_access(std::string channel_id, BotRef bot)
{
    return run_blocking<Result<int>>(
        m_runner, [db = m_db, channel_id = std::move(channel_id), bot = std::move(bot), writes = m_writes] {
            auto removed = identities::remove_channel_access(db, channel_id, bot);
            ++*writes;
            return removed;
        });
}

} // namespace qv::identities
