// qvctl tvadmin ...: the TV app's users, permissions, invites, backups and bans in database.db, and the work
// that brings the Telegram facts in through the user account (--phone).

#include <iostream>
#include <map>
#include <set>
#include <variant>

#include "base/clock.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "bot/tvapp_admin/operations.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/index/tv_admin.h"

namespace qv::qvctl {

namespace {

namespace store = storage::index::tv_admin;
namespace tv = bot::tvapp_admin;
using Record = store::Record;

template <class T> T must(Result<T> result, const std::string& what)
{
    return checked(std::move(result), "tvadmin " + what);
}

std::string value_text(const Record& value)
{
    if (value.is_null())
        return "-";
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

/// One record per line for people: "key=value" pairs.
std::string record_line(const Record& record)
{
    std::string line;
    for (const auto& [key, value] : record.items())
        line += (line.empty() ? "" : "  ") + key + "=" + value_text(value);
    return line;
}

int print_records(const Context& ctx, const std::vector<Record>& records)
{
    std::string text;
    for (const auto& record : records)
        text += (text.empty() ? "" : "\n") + record_line(record);
    return ctx.print(nlohmann::json::parse(Record(records).dump()), text);
}

int print_record(const Context& ctx, const Record& record)
{
    return ctx.print(nlohmann::json::parse(record.dump()), record_line(record));
}

int limit_of(const Context& ctx, int fallback)
{
    const auto given = ctx.cl.integer("limit");
    if (!given)
        return fallback;
    if (*given < 1 || *given > 1000000)
        throw UsageError("--limit is a positive number of rows");
    return static_cast<int>(*given);
}

std::string word(const Context& ctx, std::size_t n, const char* what)
{
    return ctx.cl.word(n, what);
}

std::filesystem::path db_of(const Context& ctx)
{
    return index_db_path(ctx);
}

// ---- the store ----

int settings(const Context& ctx)
{
    const auto db = db_of(ctx);
    if (ctx.cl.words().size() > 2) {
        if (word(ctx, 2, "settings set") != "set")
            throw UsageError("tvadmin settings [set KEY VALUE]");
        ctx.max_words(5);
        const auto key = word(ctx, 3, "KEY");
        const auto value = word(ctx, 4, "VALUE");
        must(store::set_setting(db, key, value), "settings set");
        return ctx.print(nlohmann::json{{"key", key}, {"value", value}}, key + "=" + value);
    }
    return print_record(ctx, must(store::all_settings(db), "settings"));
}

int channels(const Context& ctx)
{
    const auto db = db_of(ctx);
    ctx.max_words(3);
    if (ctx.cl.words().size() > 2 && word(ctx, 2, "channels detect") != "detect")
        throw UsageError("tvadmin channels [detect]");
    const auto rows = ctx.cl.words().size() > 2 ? must(store::detect_library_channels(db), "channels detect")
                                                : must(store::list_library_channels(db), "channels");
    std::string text;
    for (const auto& row : rows)
        text += (text.empty() ? "" : "\n") + store::channel_label(row);
    return ctx.print(nlohmann::json::parse(Record(rows).dump()), text);
}

int user(const Context& ctx)
{
    ctx.max_words(3);
    if (word(ctx, 2, "user upsert") != "upsert")
        throw UsageError("tvadmin user upsert [--uuid U] [--telegram-id ID] [--username N] [--display D]");
    store::UserFields fields;
    fields.user_uuid = ctx.cl.option("uuid").value_or("");
    fields.telegram_user_id = ctx.cl.option("telegram-id").value_or("");
    fields.username = ctx.cl.option("username").value_or("");
    fields.display_name = ctx.cl.option("display").value_or("");
    const auto uuid = must(store::upsert_user(db_of(ctx), fields), "user upsert");
    return ctx.print(nlohmann::json{{"user_uuid", uuid}}, uuid);
}

int permission(const Context& ctx)
{
    ctx.max_words(6);
    if (word(ctx, 2, "permission set") != "set")
        throw UsageError("tvadmin permission set UUID CHANNEL STATUS [--link L]");
    const auto uuid = word(ctx, 3, "UUID");
    const auto channel = word(ctx, 4, "CHANNEL");
    const auto status = word(ctx, 5, "STATUS");
    if (!store::is_permission_status(status))
        throw UsageError("STATUS is allowed, invited, joined or revoked");
    must(store::set_permission(db_of(ctx), uuid, channel, status, ctx.cl.option("link").value_or("")),
         "permission set");
    return ctx.print(nlohmann::json{{"user_uuid", uuid}, {"channel_id", channel}, {"status", status}},
                     "Permesso " + status + " salvato per " + uuid + ".");
}

int ban(const Context& ctx)
{
    ctx.max_words(3);
    const auto uuid = word(ctx, 2, "UUID");
    const bool lift = ctx.cl.flag("lift");
    must(store::ban_user(db_of(ctx), uuid, ctx.cl.option("reason").value_or(""), !lift), "ban");
    return ctx.print(nlohmann::json{{"user_uuid", uuid}, {"banned", !lift}},
                     "Utente " + uuid + (lift ? " sbloccato." : " bannato."));
}

int register_backup(const Context& ctx)
{
    ctx.max_words(5);
    const auto channel = word(ctx, 2, "CHANNEL");
    const auto message = word(ctx, 3, "MESSAGE");
    const auto name = word(ctx, 4, "NAME");
    const auto size = ctx.cl.integer("size").value_or(0);
    if (size < 0)
        throw UsageError("--size is a number of bytes");
    const auto made = must(store::register_backup_from_message(db_of(ctx),
                                                               channel,
                                                               message,
                                                               name,
                                                               size,
                                                               ctx.cl.option("caption").value_or(""),
                                                               ctx.cl.option("created").value_or("")),
                           "register-backup");
    if (!made)
        return ctx.print(nullptr, "not a backup: " + name);
    const Record record{{"user_uuid", made->user_uuid},
                        {"backup_uuid", made->backup_uuid},
                        {"file_name", made->file_name},
                        {"valid", made->valid}};
    return print_record(ctx, record);
}

int scan_result(const Context& ctx)
{
    const auto channel = word(ctx, 2, "CHANNEL");
    std::vector<std::string> ids(ctx.cl.words().begin() + 3, ctx.cl.words().end());
    const auto result = must(store::mark_backups_scan_result(db_of(ctx), channel, ids), "scan-result");
    const Record record{{"missing", result.missing}, {"duplicates", result.duplicates}};
    return print_record(ctx, record);
}

// ---- through the account ----

std::string phone_of(const Context& ctx)
{
    return ctx.cl.required("phone");
}

/// `make(ctx)` on the account's loop, its store calls on the pool, bounded by `bound`: its value, or why
/// Telegram refused it. Not reaching the account at all throws.
template <class T>
Result<T> try_on_account(const Context& ctx,
                         const std::string& what,
                         std::chrono::seconds bound,
                         const std::function<tv::Task<T>(tv::AdminContext)>& make)
{
    const auto db = db_of(ctx);
    std::optional<T> out;
    std::optional<Error> failed;
    const AccountTask work = [&](std::shared_ptr<mtproto::Client> client,
                                 BlockingRunner& runner,
                                 std::shared_ptr<mtproto::ClientFactory>) -> mtproto::Task<void> {
        tv::AdminContext admin{client, runner, db, system_clock()};
        auto task = make(admin);
        auto done = co_await tv::bounded(system_clock(), bound, std::move(task));
        if (done.ok())
            out.emplace(std::move(done).value());
        else
            failed = done.error();
    };
    // The loop's own bound only backs up the clock's.
    const auto ran = on_account_loop(phone_of(ctx), work, bound + std::chrono::seconds(30));
    if (failed)
        return *failed;
    if (!ran.ok())
        throw Failure("tvadmin " + what + ": " + ran.error().message);
    if (!out)
        throw Failure("tvadmin " + what + ": no result");
    return std::move(*out);
}

/// try_on_account, a refusal thrown.
template <class T>
T on_account(const Context& ctx,
             const std::string& what,
             std::chrono::seconds bound,
             const std::function<tv::Task<T>(tv::AdminContext)>& make)
{
    auto done = try_on_account<T>(ctx, what, bound, make);
    if (!done.ok())
        throw Failure("tvadmin " + what + ": " + done.error().message);
    return std::move(done).value();
}

int titles(const Context& ctx)
{
    ctx.max_words(2);
    const int updated = on_account<int>(
        ctx, "titles", tv::kTitlesBound, [](tv::AdminContext a) { return tv::resolve_channel_titles(a); });
    return ctx.print(nlohmann::json{{"updated", updated}}, std::to_string(updated));
}

int resolve_user(const Context& ctx)
{
    ctx.max_words(3);
    const auto nick = word(ctx, 2, "NICK");
    const auto user =
        on_account<tv::ResolvedUser>(ctx, "resolve-user", tv::kResolveUserBound, [nick](tv::AdminContext a) {
            return tv::resolve_user(a, nick);
        });
    return print_record(ctx, tv::to_record(user));
}

int scan_backups(const Context& ctx)
{
    ctx.max_words(2);
    const auto channel = ctx.cl.required("channel");
    const int limit = limit_of(ctx, 200);
    const int count =
        on_account<int>(ctx, "scan-backups", tv::kScanBound, [channel, limit](tv::AdminContext a) {
            return tv::scan_backup_channel(a, channel, limit);
        });
    return ctx.print(nlohmann::json{{"registered", count}}, std::to_string(count));
}

int sync_members(const Context& ctx)
{
    ctx.max_words(2);
    const auto channel = ctx.cl.required("channel");
    const int count = on_account<int>(ctx, "sync-members", tv::kMembersBound, [channel](tv::AdminContext a) {
        return tv::sync_channel_members(a, channel);
    });
    return ctx.print(nlohmann::json{{"recorded", count}}, std::to_string(count));
}

int invite(const Context& ctx)
{
    ctx.max_words(2);
    const auto nick = ctx.cl.required("user");
    std::map<std::string, std::string> labels;
    for (const auto& given : ctx.cl.option_values("label")) {
        const auto eq = given.find('=');
        if (eq == std::string::npos || eq == 0)
            throw UsageError("--label is CHANNEL=TEXT");
        labels[given.substr(0, eq)] = given.substr(eq + 1);
    }
    std::vector<tv::ChannelChoice> choices;
    for (const auto& channel : ctx.cl.option_values("channel"))
        choices.push_back({channel, labels.count(channel) ? labels[channel] : std::string()});
    if (choices.empty())
        throw UsageError("give at least one --channel C");
    const auto result =
        on_account<tv::InviteResult>(ctx, "invite", tv::kInvitesBound, [nick, choices](tv::AdminContext a) {
            return tv::send_invites(a, nick, choices);
        });
    return print_record(ctx, tv::to_record(result));
}

int sync_real(const Context& ctx)
{
    ctx.max_words(2);
    const auto totals = on_account<tv::RealStateTotals>(
        ctx, "sync-real", tv::kRealStateBound, [](tv::AdminContext a) { return tv::sync_real_state(a); });
    return ctx.print(nlohmann::json::parse(tv::to_record(totals).dump()), tv::totals_text(totals));
}

int revoke_invite(const Context& ctx)
{
    ctx.max_words(3);
    const auto invite = word(ctx, 2, "INVITE_UUID");
    tv::RevokeResult result;
    if (ctx.cl.option("phone")) {
        result = on_account<tv::RevokeResult>(
            ctx, "revoke-invite", tv::kResolveUserBound, [invite](tv::AdminContext a) {
                return tv::revoke_invite_link(a, invite);
            });
    } else {
        // Without the account only the store changes, and the answer says so.
        WorkerPool pool(1);
        WorkerPoolRunner runner(pool);
        Loop loop("qvctl-tvadmin");
        loop.start();
        tv::AdminContext admin{nullptr, runner, db_of(ctx), system_clock()};
        auto done = loop.submit(tv::revoke_invite_link(admin, invite), std::chrono::seconds(120));
        loop.stop();
        result = must(std::move(done), "revoke-invite");
    }
    ctx.print(nlohmann::json{{"invite_uuid", invite},
                             {"link_revoked", result.link_revoked},
                             {"message", result.message}},
              result.message);
    return result.link_revoked || result.message.find("resta attivo") == std::string::npos ? 0 : 1;
}

std::string field_of(const Record& row, const char* key)
{
    const auto it = row.find(key);
    return it == row.end() || it->is_null() ? std::string() : value_text(*it);
}

/// The invite's link sent again to its user in private, as "Reinvia invito" does: the invite becomes
/// "inviato" with the new message id, or "errore" with the reason.
int resend_invite(const Context& ctx)
{
    ctx.max_words(3);
    const auto uuid = word(ctx, 2, "INVITE_UUID");
    const auto db = db_of(ctx);
    const auto invite = must(store::find_invite(db, uuid), "resend-invite");
    if (!invite)
        throw Failure("tvadmin resend-invite: invito sconosciuto: " + uuid);
    const std::string username = field_of(*invite, "username");
    const std::string link = field_of(*invite, "invite_link");
    if (username.empty() || link.empty())
        throw Failure("tvadmin resend-invite: Invito senza link o username: rigeneralo prima.");
    const auto sent = try_on_account<std::string>(
        ctx, "resend-invite", tv::kResolveUserBound, [username, link](tv::AdminContext a) {
            return tv::resend_invite_message(a, username, link);
        });
    if (!sent.ok()) {
        must(store::update_invite_status(db, uuid, "errore", "", "", sent.error().message), "resend-invite");
        throw Failure("tvadmin resend-invite: Reinvio fallito: " + sent.error().message);
    }
    must(store::update_invite_status(db, uuid, "inviato", "", sent.value()), "resend-invite");
    return ctx.print(nlohmann::json{{"invite_uuid", uuid}, {"private_message_id", sent.value()}},
                     "Invito reinviato.");
}

/// The ban as a task with a value (try_on_account holds one).
tv::Task<std::monostate> ban_done(tv::AdminContext ctx, std::string channel, std::string telegram_id)
{
    co_await tv::ban_from_channel(std::move(ctx), std::move(channel), std::move(telegram_id));
    co_return std::monostate{};
}

/// The user banned from the channel on Telegram and the permission revoked, as "Rimuovi dal canale" does;
/// without --phone, or without the user's Telegram id, the store alone. Exits 1 when Telegram refused.
int remove_from_channel(const Context& ctx)
{
    ctx.max_words(4);
    const auto user_uuid = word(ctx, 2, "USER_UUID");
    const auto channel = word(ctx, 3, "CHANNEL");
    const auto db = db_of(ctx);
    const auto user = must(store::find_user_by_uuid(db, user_uuid), "remove-from-channel");
    if (!user)
        throw Failure("tvadmin remove-from-channel: utente sconosciuto: " + user_uuid);
    const std::string telegram_id = field_of(*user, "telegram_user_id");
    const auto answer = [&](bool removed, const std::string& text) {
        ctx.print(
            nlohmann::json{
                {"user_uuid", user_uuid}, {"channel_id", channel}, {"removed", removed}, {"message", text}},
            text);
    };
    if (telegram_id.empty()) {
        must(store::set_permission(db, user_uuid, channel, "revoked"), "remove-from-channel");
        must(store::log_event(db,
                              "WARNING",
                              "tv_user_remove_missing_telegram_id",
                              "Revocato solo nel DB: telegram_id mancante per " + user_uuid + "."),
             "remove-from-channel");
        answer(false, "Telegram ID mancante: accesso revocato nel DB.");
        return 0;
    }
    if (!ctx.cl.option("phone")) {
        must(store::set_permission(db, user_uuid, channel, "revoked"), "remove-from-channel");
        answer(false, "Client Telegram non disponibile: accesso revocato nel DB.");
        return 0;
    }
    const auto banned = try_on_account<std::monostate>(
        ctx, "remove-from-channel", tv::kResolveUserBound, [channel, telegram_id](tv::AdminContext a) {
            return ban_done(a, channel, telegram_id);
        });
    must(store::set_permission(db, user_uuid, channel, "revoked"), "remove-from-channel");
    if (!banned.ok()) {
        must(store::log_event(db,
                              "WARNING",
                              "tv_user_remove_failed",
                              "Rimozione Telegram fallita, revocato nel DB: " + banned.error().message),
             "remove-from-channel");
        answer(false, "Rimozione Telegram fallita; permesso revocato nel DB.");
        return 1;
    }
    must(store::log_event(db,
                          "WARNING",
                          "tv_user_removed_from_channel",
                          "Utente " + user_uuid + " rimosso dal canale " + channel + "."),
         "remove-from-channel");
    answer(true, "Utente rimosso dal canale e permesso revocato.");
    return 0;
}

int cleanup(const Context& ctx)
{
    ctx.max_words(2);
    const auto keep = ctx.cl.integer("keep");
    if (!keep)
        throw UsageError("give --keep N");
    const auto db = db_of(ctx);
    Result<store::CleanupResult> done = Error(ErrorCode::unknown, "not run");
    if (const auto phone = ctx.cl.option("phone")) {
        auto factory = mtproto::make_telegram_factory(system_clock());
        if (!factory.ok())
            throw Failure(factory.error().message);
        Loop loop("qvctl-tvadmin");
        loop.start();
        const auto client = open_account_client(loop, **factory, *phone);
        // The deletions go to the account's loop one by one, each waited for; the rows are marked here.
        done = tv::cleanup_backups(db, static_cast<int>(*keep), client, &loop, system_clock());
        auto disconnect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
            co_await c->disconnect();
        };
        (void)loop.submit(disconnect(client), std::chrono::seconds(10));
        loop.stop();
    } else {
        done = tv::cleanup_backups(db, static_cast<int>(*keep), nullptr, nullptr, system_clock());
    }
    const auto result = must(std::move(done), "cleanup");
    const auto record = store::cleanup_record(result);
    std::string text = "Backup eliminati: " + std::to_string(result.deleted_count);
    if (!result.stale.empty())
        text += ", non eliminati: " + std::to_string(result.stale.size());
    ctx.print(nlohmann::json::parse(record.dump()), text);
    if (!result.error.empty()) {
        std::cerr << "tvadmin cleanup: " << result.error << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int run_tvadmin(const Context& ctx)
{
    static const char* kCommands =
        "tvadmin command (init, settings, users, comparison, invites, backups, channels, "
        "permissions, logs, user, permission, ban, register-backup, scan-result, titles, "
        "resolve-user, scan-backups, sync-members, invite, sync-real, revoke-invite, "
        "cleanup, resend-invite, remove-from-channel)";
    const auto& command = ctx.cl.word(1, kCommands);
    if (command == "init") {
        ctx.max_words(2);
        must(store::init_tv_admin_db(db_of(ctx)), "init");
        return ctx.print(nlohmann::json{{"ok", true}}, "ok");
    }
    if (command == "settings")
        return settings(ctx);
    if (command == "users") {
        ctx.max_words(2);
        return print_records(ctx, must(store::list_users(db_of(ctx)), "users"));
    }
    if (command == "comparison") {
        ctx.max_words(2);
        return print_records(ctx, must(store::list_user_comparison(db_of(ctx)), "comparison"));
    }
    if (command == "invites") {
        ctx.max_words(2);
        return print_records(ctx, must(store::list_invites(db_of(ctx), limit_of(ctx, 500)), "invites"));
    }
    if (command == "backups") {
        ctx.max_words(2);
        return print_records(ctx, must(store::list_backups(db_of(ctx), limit_of(ctx, 500)), "backups"));
    }
    if (command == "channels")
        return channels(ctx);
    if (command == "permissions") {
        ctx.max_words(2);
        return print_records(ctx, must(store::list_permissions(db_of(ctx)), "permissions"));
    }
    if (command == "logs") {
        ctx.max_words(2);
        return print_records(ctx, must(store::list_logs(db_of(ctx), limit_of(ctx, 300)), "logs"));
    }
    if (command == "user")
        return user(ctx);
    if (command == "permission")
        return permission(ctx);
    if (command == "ban")
        return ban(ctx);
    if (command == "register-backup")
        return register_backup(ctx);
    if (command == "scan-result")
        return scan_result(ctx);
    if (command == "titles")
        return titles(ctx);
    if (command == "resolve-user")
        return resolve_user(ctx);
    if (command == "scan-backups")
        return scan_backups(ctx);
    if (command == "sync-members")
        return sync_members(ctx);
    if (command == "invite")
        return invite(ctx);
    if (command == "sync-real")
        return sync_real(ctx);
    if (command == "revoke-invite")
        return revoke_invite(ctx);
    if (command == "cleanup")
        return cleanup(ctx);
    if (command == "resend-invite")
        return resend_invite(ctx);
    if (command == "remove-from-channel")
        return remove_from_channel(ctx);
    throw UsageError(std::string("unknown ") + kCommands);
}

} // namespace qv::qvctl
