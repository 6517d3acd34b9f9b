/*
 * Carries out the admin's work on the library's Telegram channels: it reads names, members and
 * files, sends or revokes invites, and stores the outcome in the database. The operations are
 * coroutines that call Telegram directly and pass database work to ctx.runner through on_pool,
 * with jobs that own copies of what they need. Bad input and store failures surface as
 * ErrorException, whereas loops over channels catch a channel's Telegram failure, record it and go
 * on. Operations take the AdminContext by value so that their frame owns it; the helpers borrow it
 * and must be awaited while that frame lives. cleanup_backups alone is a blocking call, which
 * sends its deletions to the loop.
 */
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

// Being noreturn, it lets callers use a value right after its check, without an else branch.
[[noreturn]] void fail(const std::string& text)
{
    throw ErrorException(Error(ErrorCode::invalid_argument, text));
}

// Bridges the store's Result style and the exceptions used here: the error is thrown, the value
// moved out. A void result has no value to move, hence the constexpr test.
template <class T> T must(Result<T> result)
{
    if (!result.ok())
        throw ErrorException(result.error());
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

// GCC 12 corrupts class-type prvalues made inside a co_await expression (src/README.md): every job, text,
// peer and payload below is a named local before it is awaited with.

template <class T> using Job = std::function<Result<T>()>;

/// A store call on the runner, its failure thrown in the coroutine.
template <class T> Task<T> on_pool(AdminContext& ctx, Job<T> call)
{
    // The two branches differ because a void job leaves nothing to keep in a local. In both,
    // must() runs inside the job, so a failed Result leaves the runner as an exception.
    if constexpr (std::is_void_v<T>) {
        std::function<void()> job = [call = std::move(call)] {
            must(call());
        };
        co_await run_blocking<void>(ctx.runner, std::move(job));
    } else {
        std::function<T()> job = [call = std::move(call)] {
            return must(call());
        };
        T out = co_await run_blocking<T>(ctx.runner, std::move(job));
        co_return out;
    }
}

// Filled by position in the operations below, so the order of the fields matters: level, event,
// message, payload.
struct LogLine
{
    std::string level, event, message;
    Record payload = Record::object();
};

Task<void> admin_log(AdminContext& ctx, LogLine line)
{
    // The job copies the database path and the line, so it refers to nothing in this frame while
    // it runs on the runner.
    Job<void> job = [db = ctx.db, line] {
        return store::log_event(db, line.level, line.event, line.message, line.payload);
    };
    co_await on_pool<void>(ctx, std::move(job));
}

Record pair_payload(const char* k1, const Record& v1, const char* k2, const Record& v2)
{
    Record out = Record::object();
    out[k1] = v1;
    out[k2] = v2;
    return out;
}

// The reference is valid as long as `ctx` holds the client. Several operations call this first and
// ignore the result, so that a missing client stops them before anything is read or written.
mtproto::Client& client_of(AdminContext& ctx)
{
    if (!ctx.client)
        fail(kNoClient);
    return *ctx.client;
}

std::string trimmed(std::string text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    // A visible character exists at this point, so the second search cannot fail: for "  ab "
    // begin is 2, the last is 3 and the length is 2.
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Removes outer blanks, then every leading "@", then blanks again: " @@ mario " becomes "mario". A
// text of nothing but "@" signs is refused like an empty one.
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
    // The outer trim removes the joining space when a part is missing: an empty first name with
    // "Rossi" gives "Rossi", and two empty parts give an empty text.
    return trimmed(trimmed(first) + " " + trimmed(last));
}

// The first that is not empty wins: full name, then "@username", then "Telegram 42" made from the
// id, so the stored name is never empty.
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

// Basic groups have a title but no username, and a user's first name serves as the title. Without
// any title the channel id takes its place, so the store does not receive an empty one.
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

// Throws when the id cannot be turned into a Telegram id, before any request is made.
mtproto::PeerRef peer_of(const std::string& channel_id)
{
    return mtproto::PeerRef(static_cast<mtproto::PeerId>(must(telegram_entity(channel_id))));
}

Task<mtproto::Entity> resolve_channel(AdminContext& ctx, const std::string& channel_id)
{
    mtproto::PeerRef peer = peer_of(channel_id);
    mtproto::Entity entity = co_await client_of(ctx).get_entity(std::move(peer));
    co_return entity;
}

Task<void>
store_channel_names(AdminContext& ctx, const std::string& channel_id, const mtproto::Entity& entity)
{
    // The names are taken out first so that the job carries two strings instead of the whole
    // entity.
    const auto names = names_of(entity, channel_id);
    Job<void> job = [db = ctx.db, channel_id, names] {
        return store::update_library_channel_title(db, channel_id, names.title, names.username);
    };
    co_await on_pool<void>(ctx, std::move(job));
}

Task<void> set_last_backup_check(AdminContext& ctx)
{
    // The time is read when the job is made, so a wait in the runner's queue does not shift it.
    Job<void> job = [db = ctx.db, now = epoch_seconds(ctx.clock)] {
        return store::set_setting(db, "last_backup_check", now);
    };
    co_await on_pool<void>(ctx, std::move(job));
}

/// Resolves and records the user of a nick, as the lookup and the invites do.
Task<ResolvedUser> resolve_and_record(AdminContext& ctx, const std::string& username)
{
    // Checked before the client is used, so an empty nick costs no request.
    const std::string nick = nick_of(username);
    auto& client = client_of(ctx);
    mtproto::PeerRef ref("@" + nick);
    const mtproto::Entity entity = co_await client.get_entity(std::move(ref));
    // A username can belong to a channel or a group as well, and such an entity must not be stored
    // as a user.
    const auto* user = std::get_if<mtproto::User>(&entity);
    if (!user)
        fail("@" + nick + " non è un utente Telegram.");
    ResolvedUser out;
    out.telegram_user_id = std::to_string(user->id);
    // Telegram's own spelling is preferred to the one typed; the typed nick remains when the user
    // object carries none.
    out.username = user->username.empty() ? nick : user->username;
    out.display_name = full_name(user->first_name, user->last_name);
    if (out.display_name.empty())
        out.display_name = "@" + out.username;
    // Lookup and write share one job. A known Telegram id keeps its user_uuid; otherwise an empty
    // one is passed and the uuid the store returns is used. QV_TRY returns the store's error from
    // the lambda, which is why its Result type is spelled out.
    Job<std::string> job = [db = ctx.db, out]() -> Result<std::string> {
        QV_TRY(const auto known, store::find_user_by_telegram_id(db, out.telegram_user_id));
        store::UserFields fields;
        fields.user_uuid = known ? (*known)["user_uuid"].get<std::string>() : std::string();
        fields.telegram_user_id = out.telegram_user_id;
        fields.username = out.username;
        fields.display_name = out.display_name;
        fields.last_access = store::now_iso();
        return store::upsert_user(db, fields);
    };
    out.user_uuid = co_await on_pool<std::string>(ctx, std::move(job));
    co_return out;
}

/// Records every participant of the channel; a revoked permission stays revoked.
Task<int> record_participants(AdminContext& ctx, const std::string& channel_id, const mtproto::Entity& entity)
{
    mtproto::PeerRef peer(mtproto::input_peer(entity));
    const auto members = co_await client_of(ctx).get_participants(std::move(peer));
    int count = 0;
    for (const auto& member : members) {
        const auto& user = member.user;
        // Id 0 identifies nobody: stored, such members would all fall on the same user.
        if (user.id == 0)
            continue;
        // Each member gets a job of its own. A failed write throws out of the loop, and the
        // members stored before it stay stored.
        Job<bool> job = [db = ctx.db, channel_id, user]() -> Result<bool> {
            QV_TRY(const auto known, store::find_user_by_telegram_id(db, std::to_string(user.id)));
            store::UserFields fields;
            fields.user_uuid = known ? (*known)["user_uuid"].get<std::string>() : std::string();
            fields.telegram_user_id = std::to_string(user.id);
            fields.username = user.username;
            fields.display_name = participant_name(user);
            fields.phone = user.phone;
            fields.last_access = store::now_iso();
            QV_TRY(const auto uuid, store::upsert_user(db, fields));
            // Uses the uuid upsert_user returned, because a new user has none before that call.
            return store::record_channel_member(db, uuid, channel_id);
        };
        (void)co_await on_pool<bool>(ctx, std::move(job));
        ++count;
    }
    co_return count;
}

// Returns 1 or 0 so that callers can add up the results: 0 for a message without a file, and also
// when the store returns no registration.
Task<int> register_backup(AdminContext& ctx, const std::string& channel_id, const mtproto::Message& message)
{
    const auto info = message_file_info(message);
    if (!info)
        co_return 0;
    // File data, id and date are copied into the job, as `message` belongs to the caller.
    Job<std::optional<store::BackupRegistered>> job = [db = ctx.db,
                                                       channel_id,
                                                       info = *info,
                                                       id = std::to_string(message.id),
                                                       date = utc_stamp(message.date)] {
        return store::register_backup_from_message(
            db, channel_id, id, info.file_name, info.size, info.caption, date);
    };
    const auto registered = co_await on_pool<std::optional<store::BackupRegistered>>(ctx, std::move(job));
    co_return registered ? 1 : 0;
}

Task<std::vector<mtproto::Message>>
newest_messages(AdminContext& ctx, const mtproto::Entity& entity, int limit)
{
    mtproto::IterQuery query;
    // The whole result is held in memory, so the limit bounds the memory used as well as the
    // requests.
    query.limit = limit;
    auto cursor = client_of(ctx).iter_messages(mtproto::PeerRef(mtproto::input_peer(entity)), query);
    std::vector<mtproto::Message> out;
    for (;;) {
        auto message = co_await cursor->next();
        if (!message)
            break;
        out.push_back(std::move(*message));
    }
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
    const Record record = to_record(totals);
    for (const auto& [key, value] : record.items())
        out += (out.size() > 1 ? ", '" : "'") + key + "': " + value.dump();
    return out + "}";
}

// Reads the database only, so it works without a Telegram client.
Task<std::vector<Record>> detect_channels(AdminContext ctx)
{
    Job<std::vector<Record>> job = [db = ctx.db] {
        return store::detect_library_channels(db);
    };
    auto channels = co_await on_pool<std::vector<Record>>(ctx, std::move(job));
    co_return channels;
}

Task<int> resolve_channel_titles(AdminContext ctx)
{
    client_of(ctx);
    Job<std::vector<Record>> list = [db = ctx.db] {
        return store::list_library_channels(db);
    };
    const auto channels = co_await on_pool<std::vector<Record>>(ctx, std::move(list));
    int updated = 0;
    for (const auto& channel : channels) {
        const std::string cid = channel.value("channel_id", std::string());
        if (trimmed(cid).empty())
            continue;
        // Lives outside the try because a catch block cannot co_await: the handler saves the text
        // and the log line is written afterwards.
        std::string problem;
        try {
            const auto entity = co_await resolve_channel(ctx, cid);
            co_await store_channel_names(ctx, cid, entity);
            // Reached only when the channel was both resolved and stored, so the result leaves out
            // failed and blank ids.
            ++updated;
        } catch (const std::exception& e) {
            problem = e.what();
        }
        if (problem.empty())
            continue;
        LogLine line{"WARNING",
                     "tv_channel_title_resolve_failed",
                     "Nome canale non risolto per " + cid + ": " + problem,
                     pair_payload("channel_id", cid, "error", problem)};
        // This write is outside the try: if the log itself fails, the operation ends with that
        // error.
        co_await admin_log(ctx, std::move(line));
    }
    co_return updated;
}

Task<ResolvedUser> resolve_user(AdminContext ctx, std::string username)
{
    client_of(ctx);
    // The user is stored before the log line is written, so a failing log reports an error
    // although the user has been recorded.
    const auto user = co_await resolve_and_record(ctx, username);
    LogLine line{"INFO",
                 "tv_user_resolved",
                 "Utente Telegram risolto: @" + user.username + " (" + user.telegram_user_id + ").",
                 to_record(user)};
    co_await admin_log(ctx, std::move(line));
    co_return user;
}

Task<int> scan_backup_channel(AdminContext ctx, std::string channel_id, int limit)
{
    client_of(ctx);
    const auto entity = co_await resolve_channel(ctx, channel_id);
    // A limit of 0 or less means 200 messages.
    const auto messages = co_await newest_messages(ctx, entity, limit > 0 ? limit : 200);
    int count = 0;
    for (const auto& message : messages)
        count += co_await register_backup(ctx, channel_id, message);
    // Reached only if each message went through; a failure above leaves the previous check time in
    // place.
    co_await set_last_backup_check(ctx);
    co_return count;
}

Task<int> sync_channel_members(AdminContext ctx, std::string channel_id)
{
    client_of(ctx);
    const auto entity = co_await resolve_channel(ctx, channel_id);
    co_await store_channel_names(ctx, channel_id, entity);
    // Not caught here: if Telegram refuses the member list the operation fails, with the channel's
    // names already updated. sync_real_state logs the same refusal and goes on.
    const int count = co_await record_participants(ctx, channel_id, entity);
    LogLine line{"INFO",
                 "tv_channel_members_synced",
                 "Sincronizzati " + std::to_string(count) + " utenti dal canale " + channel_id + ".",
                 pair_payload("channel_id", channel_id, "count", count)};
    co_await admin_log(ctx, std::move(line));
    co_return count;
}

Task<InviteResult> send_invites(AdminContext ctx, std::string username, std::vector<ChannelChoice> channels)
{
    auto& client = client_of(ctx);
    // Called for its check alone, so an empty nick or an empty selection is refused before any
    // request or record.
    nick_of(username);
    if (channels.empty())
        fail("Seleziona almeno un canale.");
    const auto user = co_await resolve_and_record(ctx, username);
    InviteResult result;
    result.user_uuid = user.user_uuid;
    result.username = user.username;
    // Empty for the first invite; the store answers with a batch id, which the following requests
    // reuse, so the invites of one call share a batch.
    std::string batch;
    std::vector<std::string> lines, linked_invites;
    for (const auto& choice : channels) {
        const std::string cid = trimmed(choice.channel_id);
        if (cid.empty())
            continue;
        // A blank label falls back to the channel id, which then also appears in the message to
        // the user.
        const std::string label = trimmed(choice.label).empty() ? cid : trimmed(choice.label);
        store::InviteRequest request;
        request.user_uuid = user.user_uuid;
        request.channel_id = cid;
        request.batch_uuid = batch;
        request.channel_title = label;
        Job<Record> create = [db = ctx.db, request] {
            return store::create_invite_record(db, request);
        };
        // The record is made before the link is asked for, so a failure at Telegram has a row to
        // be written to.
        const auto made = co_await on_pool<Record>(ctx, std::move(create));
        batch = made["batch_uuid"].get<std::string>();
        const std::string invite = made["invite_uuid"].get<std::string>();
        // Counts the records made, including those whose link fails below.
        ++result.total;
        std::string problem;
        try {
            const auto entity = co_await resolve_channel(ctx, cid);
            mtproto::PeerRef peer(mtproto::input_peer(entity));
            const std::string link = co_await client.export_invite(std::move(peer));
            if (link.empty())
                fail("Telegram non ha restituito un link invito.");
            // The permission and the status change in one job, in this order. The status stays
            // "pendente" until the private message has been delivered.
            Job<void> record = [db = ctx.db, uuid = user.user_uuid, cid, link, invite]() -> Result<void> {
                QV_TRY_VOID(store::set_permission(db, uuid, cid, "invited", link));
                return store::update_invite_status(db, invite, "pendente", link);
            };
            co_await on_pool<void>(ctx, std::move(record));
            lines.push_back(label + ": " + link);
            // Collected together with the lines: only invites whose link reached the message get a
            // new status after sending.
            linked_invites.push_back(invite);
        } catch (const std::exception& e) {
            problem = e.what();
        }
        if (problem.empty())
            continue;
        // The error text goes into the invite, and the permission is set to "allowed" without a
        // link. The loop then continues with the next channel.
        Job<void> failed = [db = ctx.db, uuid = user.user_uuid, cid, invite, problem]() -> Result<void> {
            QV_TRY_VOID(store::set_permission(db, uuid, cid, "allowed"));
            return store::update_invite_status(db, invite, "errore", "", "", problem);
        };
        co_await on_pool<void>(ctx, std::move(failed));
    }
    // With three channels of which one fails, total is 3 and links is 2; sent_links becomes 2 if
    // the message arrives and stays 0 if it does not.
    result.links = static_cast<int>(lines.size());
    // Without a single link there is nothing to send, and the caller sees the failure as links 0
    // beside a larger total.
    if (lines.empty())
        co_return result;
    std::string text = "Invito di accesso alla libreria:";
    for (const auto& line : lines)
        text += "\n" + line;
    std::string problem;
    std::string sent_id;
    try {
        // The number parses because resolve_and_record made this text from a numeric id.
        mtproto::PeerRef who(static_cast<mtproto::PeerId>(std::stoll(user.telegram_user_id)));
        const auto target = co_await client.get_input_peer(std::move(who));
        mtproto::PeerRef to(target);
        mtproto::FormattedText body;
        body.text = text;
        const auto sent = co_await client.send_message(std::move(to), std::move(body));
        sent_id = std::to_string(sent.id);
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (problem.empty()) {
        // Only a delivered message counts its links as sent.
        result.sent_links = result.links;
        // One job updates the invites in turn and stops at the first failure, so those after it
        // keep "pendente".
        Job<void> mark = [db = ctx.db, linked_invites, sent_id]() -> Result<void> {
            for (const auto& invite : linked_invites)
                QV_TRY_VOID(store::update_invite_status(db, invite, "inviato", "", sent_id));
            return ok_result();
        };
        co_await on_pool<void>(ctx, std::move(mark));
        LogLine line{"INFO",
                     "tv_invite_private_sent",
                     "Invito inviato in privato a @" + user.username + ": " + std::to_string(result.links) +
                         " link.",
                     pair_payload("user_uuid", user.user_uuid, "private_message_id", sent_id)};
        co_await admin_log(ctx, std::move(line));
    } else {
        // An undelivered message is no exception: the links exist, the invites stay "pendente"
        // with the reason noted, and the caller learns of it from sent_links being 0.
        Job<void> mark = [db = ctx.db, linked_invites, problem]() -> Result<void> {
            for (const auto& invite : linked_invites)
                QV_TRY_VOID(store::update_invite_status(
                    db, invite, "pendente", "", "", "Link creato ma DM fallito: " + problem));
            return ok_result();
        };
        co_await on_pool<void>(ctx, std::move(mark));
        LogLine line{"WARNING",
                     "tv_invite_private_send_failed",
                     "Link creati ma messaggio privato fallito per @" + user.username + ": " + problem,
                     pair_payload("user_uuid", user.user_uuid, "error", problem)};
        co_await admin_log(ctx, std::move(line));
    }
    co_return result;
}

namespace {

struct SyncPlan
{
    std::string master, backup;
    std::vector<Record> library;
};

} // namespace

Task<RealStateTotals> sync_real_state(AdminContext ctx)
{
    client_of(ctx);
    // The three reads share one job, and the first that fails ends the sync before any channel is
    // touched.
    Job<SyncPlan> read = [db = ctx.db]() -> Result<SyncPlan> {
        SyncPlan plan;
        QV_TRY(plan.master, store::get_setting(db, "master_channel_id"));
        QV_TRY(plan.backup, store::get_setting(db, "backup_channel_id"));
        QV_TRY(plan.library, store::list_library_channels(db));
        return plan;
    };
    const SyncPlan plan = co_await on_pool<SyncPlan>(ctx, std::move(read));
    // The set drops repeats while the vector keeps the order of first appearance: master -1001,
    // backup -1002 and a library of -1002 and -1003 give -1001, -1002, -1003.
    std::vector<std::string> order;
    std::set<std::string> seen;
    const auto add = [&](const std::string& id) {
        const auto cid = trimmed(id);
        if (!cid.empty() && seen.insert(cid).second)
            order.push_back(cid);
    };
    add(plan.master);
    add(plan.backup);
    for (const auto& channel : plan.library)
        add(channel.value("channel_id", std::string()));
    // Trimmed like the ids in `order`, or the lookup below would miss them. An unset channel
    // leaves an empty entry, which matches nothing since `order` holds no empty id.
    const std::set<std::string> message_channels{trimmed(plan.master), trimmed(plan.backup)};

    RealStateTotals totals;
    for (const auto& cid : order) {
        // Counts gather here first and join the totals only when the channel is complete. A
        // failure halfway adds nothing to them, though rows already written stay.
        RealStateTotals one;
        std::string problem;
        try {
            const auto entity = co_await resolve_channel(ctx, cid);
            co_await store_channel_names(ctx, cid, entity);
            std::string refused;
            // A separate try, because a refused member list must not keep the channel's files from
            // being read. The user count then stays 0, even if some members were stored before the
            // failure.
            try {
                one.users = co_await record_participants(ctx, cid, entity);
            } catch (const std::exception& e) {
                refused = e.what();
            }
            if (!refused.empty()) {
                LogLine line{"WARNING",
                             "tv_channel_participants_sync_failed",
                             "Partecipanti non leggibili per " + cid + ": " + refused,
                             pair_payload("channel_id", cid, "error", refused)};
                co_await admin_log(ctx, std::move(line));
            }
            if (message_channels.count(cid) > 0) {
                const auto messages = co_await newest_messages(ctx, entity, 500);
                std::vector<std::string> ids;
                for (const auto& message : messages) {
                    // Every id read is listed, with or without a file and whether or not
                    // register_backup returned 1, so that the scan result rests on all the
                    // messages seen.
                    ids.push_back(std::to_string(message.id));
                    // Three cases: a file is registered, other media counts as unknown, and a
                    // message without media counts nowhere.
                    if (message_file_info(message))
                        one.backups += co_await register_backup(ctx, cid, message);
                    else if (!std::holds_alternative<std::monostate>(message.media))
                        ++one.unknown;
                }
                // Runs after the registrations, so the scan works on a store that already holds
                // the backups just found.
                Job<store::ScanResult> mark = [db = ctx.db, cid, ids] {
                    return store::mark_backups_scan_result(db, cid, ids);
                };
                const auto scan = co_await on_pool<store::ScanResult>(ctx, std::move(mark));
                one.missing = static_cast<int>(scan.missing);
                one.duplicates = static_cast<int>(scan.duplicates);
            }
        } catch (const std::exception& e) {
            problem = e.what();
        }
        if (!problem.empty()) {
            LogLine line{"WARNING",
                         "tv_real_state_channel_failed",
                         "Sync canale " + cid + " fallita: " + problem,
                         pair_payload("channel_id", cid, "error", problem)};
            co_await admin_log(ctx, std::move(line));
            continue;
        }
        // Only channels that got through every step count; a refused member list alone does not
        // exclude one.
        ++totals.channels;
        totals.users += one.users;
        totals.backups += one.backups;
        totals.unknown += one.unknown;
        totals.missing += one.missing;
        totals.duplicates += one.duplicates;
    }
    // Comes after the loop because it works from the permissions, which recording the members may
    // have changed.
    Job<std::int64_t> accept = [db = ctx.db] {
        return store::mark_invites_accepted_from_permissions(db);
    };
    totals.accepted_invites = static_cast<int>(co_await on_pool<std::int64_t>(ctx, std::move(accept)));
    // Stamped even when some channels failed, as their failures were logged and skipped.
    co_await set_last_backup_check(ctx);
    LogLine line{"INFO",
                 "tv_real_state_synced",
                 "Sync reale completata: " + totals_text(totals) + ".",
                 to_record(totals)};
    co_await admin_log(ctx, std::move(line));
    co_return totals;
}

// Unlike most operations here it runs without a client: the invite is then revoked in the database
// only.
Task<RevokeResult> revoke_invite_link(AdminContext ctx, std::string invite_uuid)
{
    Job<std::optional<Record>> find = [db = ctx.db, invite_uuid] {
        return store::find_invite(db, invite_uuid);
    };
    const auto found = co_await on_pool<std::optional<Record>>(ctx, std::move(find));
    if (!found)
        fail("Invito non trovato: " + invite_uuid);
    const std::string cid = (*found)["channel_id"].get<std::string>();
    const std::string user = (*found)["user_uuid"].get<std::string>();
    // The field may be null for an invite that never got a link, and reading null as a string
    // would throw.
    const std::string link =
        (*found)["invite_link"].is_string() ? (*found)["invite_link"].get<std::string>() : "";
    RevokeResult result;
    std::string problem;
    if (ctx.client && !link.empty()) {
        try {
            const auto entity = co_await resolve_channel(ctx, cid);
            mtproto::PeerRef peer(mtproto::input_peer(entity));
            std::string revoked_link = link;
            co_await ctx.client->revoke_invite(std::move(peer), std::move(revoked_link));
            // Set only after Telegram has accepted the request; any failure before that leaves it
            // false and its text in `problem`.
            result.link_revoked = true;
        } catch (const std::exception& e) {
            problem = e.what();
        }
    }
    // The local revocation holds whatever Telegram said: the library bots stop serving the user at once.
    Job<void> mark = [db = ctx.db, invite_uuid, user, cid]() -> Result<void> {
        QV_TRY_VOID(store::update_invite_status(db, invite_uuid, "revocato"));
        return store::set_permission(db, user, cid, "revoked");
    };
    co_await on_pool<void>(ctx, std::move(mark));
    // The order of the tests tells the cases apart: revoked, refused by Telegram, no link stored.
    // The last branch is left for a stored link with no client to revoke it.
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

// Sends an existing link again and returns the id of the new message; it writes nothing to the
// database, so the caller has to record the id.
Task<std::string> resend_invite_message(AdminContext ctx, std::string username, std::string link)
{
    auto& client = client_of(ctx);
    const std::string nick = nick_of(username);
    mtproto::PeerRef ref("@" + nick);
    const mtproto::Entity entity = co_await client.get_entity(std::move(ref));
    // A message to a group or channel of that name would publish the link, so only a user is
    // accepted.
    if (!std::holds_alternative<mtproto::User>(entity))
        fail("@" + nick + " non è un utente Telegram.");
    mtproto::PeerRef to(mtproto::input_peer(entity));
    mtproto::FormattedText body;
    body.text = "Invito di accesso alla libreria:\n" + link;
    const auto sent = co_await client.send_message(std::move(to), std::move(body));
    co_return std::to_string(sent.id);
}

Task<void> ban_from_channel(AdminContext ctx, std::string channel_id, std::string telegram_user_id)
{
    auto& client = client_of(ctx);
    mtproto::PeerRef channel = peer_of(channel_id);
    std::int64_t user_id = 0;
    // std::stoll throws for a text without a number and for one out of range; both end in the same
    // message, which quotes the id as given.
    try {
        user_id = std::stoll(trimmed(telegram_user_id));
    } catch (const std::exception&) {
        fail("Telegram ID non numerico: " + telegram_user_id);
    }
    mtproto::PeerRef user(static_cast<mtproto::PeerId>(user_id));
    mtproto::BannedRights rights;
    rights.view_messages = true; // no `until`: for good
    co_await client.edit_banned(std::move(channel), std::move(user), rights);
}

// Takes its arguments by value, without a context, so that the task owns its data even if the
// caller stops waiting for it.
Task<bool>
delete_backup_message(std::shared_ptr<mtproto::Client> client, std::string channel_id, std::string message_id)
{
    if (!client)
        fail(kNoClient);
    mtproto::PeerRef ref = peer_of(channel_id);
    const auto peer = co_await client->get_input_peer(std::move(ref));
    // The constructor with a count and a value: a list of exactly one id.
    std::vector<mtproto::MessageId> ids(1, static_cast<mtproto::MessageId>(std::stoll(message_id)));
    mtproto::PeerRef target(peer);
    (void)co_await client->delete_messages(std::move(target), std::move(ids));
    co_return true;
}

// Blocks until each deletion has ended or reached its bound, so it must not run on the loop's own
// thread, which would then wait for itself.
Result<store::CleanupResult> cleanup_backups(
    const fs::path& db, int keep, std::shared_ptr<mtproto::Client> client, Loop* loop, Clock& clock)
{
    // Without a client or a loop the store is called with no delete callback, and no message is
    // removed from Telegram.
    if (!client || !loop)
        return store::cleanup_old_backups(db, keep);
    const auto remove = [&](const std::string& channel, const std::string& message) -> bool {
        auto done =
            run_on_account_loop(*loop, clock, kDeleteBound, delete_backup_message(client, channel, message));
        // The callback's bool has no room for a reason, so a failed or timed-out deletion is
        // thrown with its text.
        if (!done.ok())
            throw std::runtime_error(done.error().message);
        return *done;
    };
    return store::cleanup_old_backups(db, keep, remove);
}

} // namespace qv::bot::tvapp_admin
