#include "bot/tvapp_admin/operations.h"

#include <functional>
#include <set>
#include <stdexcept>
#include <tuple>

#include "base/time_format.h"
#include "bot/tvapp_admin/telegram_entity.h"
#include "mtproto/client.h"
#include "mtproto/errors.h"

namespace qv::bot::tvapp_admin {

namespace {

namespace fs = std::filesystem;
namespace store = storage::index::tv_admin;

constexpr const char* kNoClient = "Client Telegram non disponibile.";
constexpr const char* kNoNick = "Inserisci un nick Telegram.";

[[noreturn]] void fail(const std::string& text)
{
    throw ErrorException(Error(ErrorCode::invalid_argument, text));
}

template <class T> T must(Result<T> result)
{
    if (!result.ok())
        throw ErrorException(result.error());
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

/// A store call on the runner, its failure thrown in the coroutine.
template <class T> Task<T> on_pool(AdminContext& ctx, std::function<Result<T>()> call)
{
    if constexpr (std::is_void_v<T>) {
        co_await run_blocking<void>(ctx.runner, [call = std::move(call)] { must(call()); });
    } else {
        co_return co_await run_blocking<T>(ctx.runner, [call = std::move(call)] { return must(call()); });
    }
}

Task<void>
admin_log_row(AdminContext& ctx, std::string level, std::string event, std::string message, Record payload)
{
    co_await on_pool<void>(ctx, [db = ctx.db, level, event, message, payload] {
        return store::log_event(db, level, event, message, payload);
    });
}

// Not a coroutine: literals become strings here, before the frame is made (GCC 12 cannot copy an array
// into a coroutine's by-value parameter).
Task<void> admin_log(AdminContext& ctx,
                     const std::string& level,
                     const std::string& event,
                     const std::string& message,
                     const Record& payload)
{
    return admin_log_row(ctx, level, event, message, payload);
}

// Payloads are made outside the coroutines: GCC 12 miscompiles an initializer list in a co_await expression.
Record pair_payload(const char* k1, const Record& v1, const char* k2, const Record& v2)
{
    Record out = Record::object();
    out[k1] = v1;
    out[k2] = v2;
    return out;
}

mtproto::Client& client_of(AdminContext& ctx)
{
    if (!ctx.client)
        fail(kNoClient);
    return *ctx.client;
}

std::string error_text(const std::exception& e)
{
    return e.what();
}

std::string trimmed(std::string text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

std::string nick_of(const std::string& username)
{
    std::string nick = trimmed(username);
    const auto first = nick.find_first_not_of('@');
    nick = first == std::string::npos ? std::string() : trimmed(nick.substr(first));
    if (nick.empty())
        fail(kNoNick);
    return nick;
}

std::string full_name(const std::string& first, const std::string& last)
{
    return trimmed(trimmed(first) + " " + trimmed(last));
}

std::string participant_name(const mtproto::User& user)
{
    if (auto name = full_name(user.first_name, user.last_name); !name.empty())
        return name;
    if (!user.username.empty())
        return "@" + user.username;
    return "Telegram " + std::to_string(user.id);
}

std::string epoch_seconds(Clock& clock)
{
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
}

/// The message's date in UTC with its offset: "2024-05-01 12:00:00+00:00".
std::string utc_stamp(mtproto::SysTime when)
{
    return format_utc_time(when, "%Y-%m-%d %H:%M:%S") + "+00:00";
}

struct ChannelNames
{
    std::string title, username;
};

ChannelNames names_of(const mtproto::Entity& entity, const std::string& channel_id)
{
    ChannelNames names;
    if (const auto* ch = std::get_if<mtproto::Channel>(&entity)) {
        names.title = ch->title;
        names.username = ch->username;
    } else if (const auto* chat = std::get_if<mtproto::Chat>(&entity)) {
        names.title = chat->title;
    } else if (const auto* user = std::get_if<mtproto::User>(&entity)) {
        names.title = user->first_name;
        names.username = user->username;
    }
    if (names.title.empty())
        names.title = channel_id;
    return names;
}

Task<mtproto::Entity> resolve_channel(AdminContext& ctx, const std::string& channel_id)
{
    const auto peer = must(telegram_entity(channel_id));
    co_return co_await client_of(ctx).get_entity(mtproto::PeerRef(static_cast<mtproto::PeerId>(peer)));
}

/// Resolves and records the user of a nick, as the lookup and the invites do.
Task<ResolvedUser> resolve_and_record(AdminContext& ctx, const std::string& username)
{
    const std::string nick = nick_of(username);
    auto& client = client_of(ctx);
    const auto entity = co_await client.get_entity(mtproto::PeerRef("@" + nick));
    const auto* user = std::get_if<mtproto::User>(&entity);
    if (!user)
        fail("@" + nick + " non è un utente Telegram.");
    ResolvedUser out;
    out.telegram_user_id = std::to_string(user->id);
    out.username = user->username.empty() ? nick : user->username;
    out.display_name = full_name(user->first_name, user->last_name);
    if (out.display_name.empty())
        out.display_name = "@" + out.username;
    out.user_uuid = co_await on_pool<std::string>(ctx, [db = ctx.db, out]() -> Result<std::string> {
        QV_TRY(const auto known, store::find_user_by_telegram_id(db, out.telegram_user_id));
        store::UserFields fields;
        fields.user_uuid = known ? (*known)["user_uuid"].get<std::string>() : std::string();
        fields.telegram_user_id = out.telegram_user_id;
        fields.username = out.username;
        fields.display_name = out.display_name;
        fields.last_access = store::now_iso();
        return store::upsert_user(db, fields);
    });
    co_return out;
}

/// Records every participant of the channel; a revoked permission stays revoked.
Task<int> record_participants(AdminContext& ctx, const std::string& channel_id, const mtproto::Entity& entity)
{
    const auto members =
        co_await client_of(ctx).get_participants(mtproto::PeerRef(mtproto::input_peer(entity)));
    int count = 0;
    for (const auto& member : members) {
        const auto& user = member.user;
        if (user.id == 0)
            continue;
        co_await on_pool<bool>(ctx, [db = ctx.db, channel_id, user]() -> Result<bool> {
            QV_TRY(const auto known, store::find_user_by_telegram_id(db, std::to_string(user.id)));
            store::UserFields fields;
            fields.user_uuid = known ? (*known)["user_uuid"].get<std::string>() : std::string();
            fields.telegram_user_id = std::to_string(user.id);
            fields.username = user.username;
            fields.display_name = participant_name(user);
            fields.phone = user.phone;
            fields.last_access = store::now_iso();
            QV_TRY(const auto uuid, store::upsert_user(db, fields));
            return store::record_channel_member(db, uuid, channel_id);
        });
        ++count;
    }
    co_return count;
}

Task<int> register_backup(AdminContext& ctx, const std::string& channel_id, const mtproto::Message& message)
{
    const auto info = message_file_info(message);
    if (!info)
        co_return 0;
    const auto registered = co_await on_pool<std::optional<store::BackupRegistered>>(
        ctx, [db = ctx.db, channel_id, info, message] {
            return store::register_backup_from_message(db,
                                                       channel_id,
                                                       std::to_string(message.id),
                                                       info->file_name,
                                                       info->size,
                                                       info->caption,
                                                       utc_stamp(message.date));
        });
    co_return registered ? 1 : 0;
}

Task<std::vector<mtproto::Message>>
newest_messages(AdminContext& ctx, const mtproto::Entity& entity, int limit)
{
    mtproto::IterQuery query;
    query.limit = limit;
    auto cursor = client_of(ctx).iter_messages(mtproto::PeerRef(mtproto::input_peer(entity)), query);
    std::vector<mtproto::Message> out;
    while (auto message = co_await cursor->next())
        out.push_back(std::move(*message));
    co_return out;
}

} // namespace

Record to_record(const ResolvedUser& user)
{
    return Record{{"user_uuid", user.user_uuid},
                  {"telegram_user_id", user.telegram_user_id},
                  {"username", user.username},
                  {"display_name", user.display_name}};
}

Record to_record(const InviteResult& result)
{
    return Record{{"user_uuid", result.user_uuid},
                  {"username", result.username},
                  {"sent_links", result.sent_links},
                  {"links", result.links},
                  {"total", result.total}};
}

Record to_record(const RealStateTotals& t)
{
    return Record{{"channels", t.channels},
                  {"users", t.users},
                  {"backups", t.backups},
                  {"unknown", t.unknown},
                  {"missing", t.missing},
                  {"duplicates", t.duplicates},
                  {"accepted_invites", t.accepted_invites}};
}

std::string totals_text(const RealStateTotals& totals)
{
    std::string out = "{";
    for (const auto& [key, value] : to_record(totals).items())
        out += (out.size() > 1 ? ", '" : "'") + key + "': " + value.dump();
    return out + "}";
}

Task<std::vector<Record>> detect_channels(AdminContext ctx)
{
    co_return co_await on_pool<std::vector<Record>>(
        ctx, [db = ctx.db] { return store::detect_library_channels(db); });
}

Task<int> resolve_channel_titles(AdminContext ctx)
{
    client_of(ctx);
    const auto channels = co_await on_pool<std::vector<Record>>(
        ctx, [db = ctx.db] { return store::list_library_channels(db); });
    int updated = 0;
    for (const auto& channel : channels) {
        const std::string cid = channel.value("channel_id", std::string());
        if (trimmed(cid).empty())
            continue;
        std::string problem;
        try {
            const auto entity = co_await resolve_channel(ctx, cid);
            const auto names = names_of(entity, cid);
            co_await on_pool<void>(ctx, [db = ctx.db, cid, names] {
                return store::update_library_channel_title(db, cid, names.title, names.username);
            });
            ++updated;
        } catch (const std::exception& e) {
            problem = error_text(e);
        }
        if (!problem.empty())
            co_await admin_log(ctx,
                               "WARNING",
                               "tv_channel_title_resolve_failed",
                               "Nome canale non risolto per " + cid + ": " + problem,
                               pair_payload("channel_id", cid, "error", problem));
    }
    co_return updated;
}

Task<ResolvedUser> resolve_user(AdminContext ctx, std::string username)
{
    client_of(ctx);
    const auto user = co_await resolve_and_record(ctx, username);
    co_await admin_log(ctx,
                       "INFO",
                       "tv_user_resolved",
                       "Utente Telegram risolto: @" + user.username + " (" + user.telegram_user_id + ").",
                       to_record(user));
    co_return user;
}

Task<int> scan_backup_channel(AdminContext ctx, std::string channel_id, int limit)
{
    client_of(ctx);
    const auto entity = co_await resolve_channel(ctx, channel_id);
    const auto messages = co_await newest_messages(ctx, entity, limit > 0 ? limit : 200);
    int count = 0;
    for (const auto& message : messages)
        count += co_await register_backup(ctx, channel_id, message);
    const auto now = epoch_seconds(ctx.clock);
    co_await on_pool<void>(ctx,
                           [db = ctx.db, now] { return store::set_setting(db, "last_backup_check", now); });
    co_return count;
}

Task<int> sync_channel_members(AdminContext ctx, std::string channel_id)
{
    client_of(ctx);
    const auto entity = co_await resolve_channel(ctx, channel_id);
    const auto names = names_of(entity, channel_id);
    co_await on_pool<void>(ctx, [db = ctx.db, channel_id, names] {
        return store::update_library_channel_title(db, channel_id, names.title, names.username);
    });
    const int count = co_await record_participants(ctx, channel_id, entity);
    co_await admin_log(ctx,
                       "INFO",
                       "tv_channel_members_synced",
                       "Sincronizzati " + std::to_string(count) + " utenti dal canale " + channel_id + ".",
                       pair_payload("channel_id", channel_id, "count", count));
    co_return count;
}

Task<InviteResult> send_invites(AdminContext ctx, std::string username, std::vector<ChannelChoice> channels)
{
    auto& client = client_of(ctx);
    nick_of(username);
    if (channels.empty())
        fail("Seleziona almeno un canale.");
    const auto user = co_await resolve_and_record(ctx, username);
    InviteResult result;
    result.user_uuid = user.user_uuid;
    result.username = user.username;
    std::string batch;
    std::vector<std::string> lines, linked_invites;
    for (const auto& choice : channels) {
        const std::string cid = trimmed(choice.channel_id);
        if (cid.empty())
            continue;
        const std::string label = trimmed(choice.label).empty() ? cid : trimmed(choice.label);
        store::InviteSpec spec;
        spec.user_uuid = user.user_uuid;
        spec.channel_id = cid;
        spec.batch_uuid = batch;
        spec.channel_title = label;
        const auto made = co_await on_pool<Record>(
            ctx, [db = ctx.db, spec] { return store::create_invite_record(db, spec); });
        batch = made["batch_uuid"].get<std::string>();
        const std::string invite = made["invite_uuid"].get<std::string>();
        ++result.total;
        std::string problem;
        try {
            const auto entity = co_await resolve_channel(ctx, cid);
            const std::string link =
                co_await client.export_invite(mtproto::PeerRef(mtproto::input_peer(entity)));
            if (link.empty())
                fail("Telegram non ha restituito un link invito.");
            co_await on_pool<void>(ctx, [db = ctx.db, user, cid, link, invite]() -> Result<void> {
                QV_TRY_VOID(store::set_permission(db, user.user_uuid, cid, "invited", link));
                return store::update_invite_status(db, invite, "pendente", link);
            });
            lines.push_back(label + ": " + link);
            linked_invites.push_back(invite);
        } catch (const std::exception& e) {
            problem = error_text(e);
        }
        if (!problem.empty())
            co_await on_pool<void>(ctx, [db = ctx.db, user, cid, invite, problem]() -> Result<void> {
                QV_TRY_VOID(store::set_permission(db, user.user_uuid, cid, "allowed"));
                return store::update_invite_status(db, invite, "errore", "", "", problem);
            });
    }
    result.links = static_cast<int>(lines.size());
    if (lines.empty())
        co_return result;
    std::string text = "Invito di accesso alla libreria:";
    for (const auto& line : lines)
        text += "\n" + line;
    std::string problem;
    std::string sent_id;
    try {
        const auto target = co_await client.get_input_peer(
            mtproto::PeerRef(static_cast<mtproto::PeerId>(std::stoll(user.telegram_user_id))));
        mtproto::FormattedText body;
        body.text = text;
        const auto sent = co_await client.send_message(mtproto::PeerRef(target), std::move(body));
        sent_id = std::to_string(sent.id);
    } catch (const std::exception& e) {
        problem = error_text(e);
    }
    if (problem.empty()) {
        // Only a delivered message counts its links as sent.
        result.sent_links = result.links;
        co_await on_pool<void>(ctx, [db = ctx.db, linked_invites, sent_id]() -> Result<void> {
            for (const auto& invite : linked_invites)
                QV_TRY_VOID(store::update_invite_status(db, invite, "inviato", "", sent_id));
            return ok_result();
        });
        co_await admin_log(ctx,
                           "INFO",
                           "tv_invite_private_sent",
                           "Invito inviato in privato a @" + user.username + ": " +
                               std::to_string(result.links) + " link.",
                           pair_payload("user_uuid", user.user_uuid, "private_message_id", sent_id));
    } else {
        co_await on_pool<void>(ctx, [db = ctx.db, linked_invites, problem]() -> Result<void> {
            for (const auto& invite : linked_invites)
                QV_TRY_VOID(store::update_invite_status(
                    db, invite, "pendente", "", "", "Link creato ma DM fallito: " + problem));
            return ok_result();
        });
        co_await admin_log(ctx,
                           "WARNING",
                           "tv_invite_private_send_failed",
                           "Link creati ma messaggio privato fallito per @" + user.username + ": " + problem,
                           pair_payload("user_uuid", user.user_uuid, "error", problem));
    }
    co_return result;
}

Task<RealStateTotals> sync_real_state(AdminContext ctx)
{
    client_of(ctx);
    const auto [master, backup, library] =
        co_await on_pool<std::tuple<std::string, std::string, std::vector<Record>>>(
            ctx, [db = ctx.db]() -> Result<std::tuple<std::string, std::string, std::vector<Record>>> {
                QV_TRY(auto m, store::get_setting(db, "master_channel_id"));
                QV_TRY(auto b, store::get_setting(db, "backup_channel_id"));
                QV_TRY(auto l, store::list_library_channels(db));
                return std::make_tuple(std::move(m), std::move(b), std::move(l));
            });
    std::vector<std::string> order;
    std::set<std::string> seen;
    const auto add = [&](const std::string& id) {
        const auto cid = trimmed(id);
        if (!cid.empty() && seen.insert(cid).second)
            order.push_back(cid);
    };
    add(master);
    add(backup);
    for (const auto& channel : library)
        add(channel.value("channel_id", std::string()));
    const std::set<std::string> message_channels{trimmed(master), trimmed(backup)};

    RealStateTotals totals;
    for (const auto& cid : order) {
        RealStateTotals one;
        std::string problem;
        try {
            const auto entity = co_await resolve_channel(ctx, cid);
            const auto names = names_of(entity, cid);
            co_await on_pool<void>(ctx, [db = ctx.db, cid, names] {
                return store::update_library_channel_title(db, cid, names.title, names.username);
            });
            std::string refused;
            try {
                one.users = co_await record_participants(ctx, cid, entity);
            } catch (const std::exception& e) {
                refused = error_text(e);
            }
            if (!refused.empty())
                co_await admin_log(ctx,
                                   "WARNING",
                                   "tv_channel_participants_sync_failed",
                                   "Partecipanti non leggibili per " + cid + ": " + refused,
                                   pair_payload("channel_id", cid, "error", refused));
            if (message_channels.count(cid)) {
                const auto messages = co_await newest_messages(ctx, entity, 500);
                std::vector<std::string> ids;
                for (const auto& message : messages) {
                    ids.push_back(std::to_string(message.id));
                    if (message_file_info(message))
                        one.backups += co_await register_backup(ctx, cid, message);
                    else if (!std::holds_alternative<std::monostate>(message.media))
                        ++one.unknown;
                }
                const auto scan = co_await on_pool<store::ScanResult>(
                    ctx, [db = ctx.db, cid, ids] { return store::mark_backups_scan_result(db, cid, ids); });
                one.missing = static_cast<int>(scan.missing);
                one.duplicates = static_cast<int>(scan.duplicates);
            }
        } catch (const std::exception& e) {
            problem = error_text(e);
        }
        if (!problem.empty()) {
            co_await admin_log(ctx,
                               "WARNING",
                               "tv_real_state_channel_failed",
                               "Sync canale " + cid + " fallita: " + problem,
                               pair_payload("channel_id", cid, "error", problem));
            continue;
        }
        ++totals.channels;
        totals.users += one.users;
        totals.backups += one.backups;
        totals.unknown += one.unknown;
        totals.missing += one.missing;
        totals.duplicates += one.duplicates;
    }
    totals.accepted_invites = static_cast<int>(co_await on_pool<std::int64_t>(
        ctx, [db = ctx.db] { return store::mark_invites_accepted_from_permissions(db); }));
    const auto now = epoch_seconds(ctx.clock);
    co_await on_pool<void>(ctx,
                           [db = ctx.db, now] { return store::set_setting(db, "last_backup_check", now); });
    co_await admin_log(ctx,
                       "INFO",
                       "tv_real_state_synced",
                       "Sync reale completata: " + totals_text(totals) + ".",
                       to_record(totals));
    co_return totals;
}

Task<RevokeResult> revoke_invite_link(AdminContext ctx, std::string invite_uuid)
{
    const auto found = co_await on_pool<std::optional<Record>>(
        ctx, [db = ctx.db, invite_uuid] { return store::find_invite(db, invite_uuid); });
    if (!found)
        fail("Invito non trovato: " + invite_uuid);
    const std::string cid = (*found)["channel_id"].get<std::string>();
    const std::string user = (*found)["user_uuid"].get<std::string>();
    const std::string link =
        (*found)["invite_link"].is_string() ? (*found)["invite_link"].get<std::string>() : "";
    RevokeResult result;
    std::string problem;
    if (ctx.client && !link.empty()) {
        try {
            const auto entity = co_await resolve_channel(ctx, cid);
            co_await ctx.client->revoke_invite(mtproto::PeerRef(mtproto::input_peer(entity)), link);
            result.link_revoked = true;
        } catch (const std::exception& e) {
            problem = error_text(e);
        }
    }
    // The local revocation holds whatever Telegram said: the library bots stop serving the user at once.
    co_await on_pool<void>(ctx, [db = ctx.db, invite_uuid, user, cid]() -> Result<void> {
        QV_TRY_VOID(store::update_invite_status(db, invite_uuid, "revocato"));
        return store::set_permission(db, user, cid, "revoked");
    });
    if (result.link_revoked)
        result.message = "Invito revocato: il link non funziona più su Telegram.";
    else if (!problem.empty())
        result.message = "Invito revocato nel database, ma il link resta attivo su Telegram: " + problem;
    else if (link.empty())
        result.message = "Invito revocato nel database (nessun link da revocare su Telegram).";
    else
        result.message = "Invito revocato nel database. Se necessario revoca anche il link da Telegram.";
    co_return result;
}

Task<bool>
delete_backup_message(std::shared_ptr<mtproto::Client> client, std::string channel_id, std::string message_id)
{
    if (!client)
        fail(kNoClient);
    const auto peer_id = must(telegram_entity(channel_id));
    const auto peer =
        co_await client->get_input_peer(mtproto::PeerRef(static_cast<mtproto::PeerId>(peer_id)));
    const auto id = std::stoll(message_id);
    std::vector<mtproto::MessageId> ids(1, static_cast<mtproto::MessageId>(id));
    (void)co_await client->delete_messages(mtproto::PeerRef(peer), std::move(ids));
    co_return true;
}

Result<store::CleanupResult> cleanup_backups(
    const fs::path& db, int keep, std::shared_ptr<mtproto::Client> client, Loop* loop, Clock& clock)
{
    if (!client || !loop)
        return store::cleanup_old_backups(db, keep);
    const auto remove = [&](const std::string& channel, const std::string& message) -> bool {
        auto done =
            run_on_account_loop(*loop, clock, kDeleteBound, delete_backup_message(client, channel, message));
        if (!done.ok())
            throw std::runtime_error(done.error().message);
        return *done;
    };
    return store::cleanup_old_backups(db, keep, remove);
}

} // namespace qv::bot::tvapp_admin
