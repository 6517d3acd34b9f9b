// qvctl botdb users ..., registry: the bot's users, their per-bot access and the bots known by key.

#include <fmt/format.h>

#include "base/clock.h"
#include "base/ids.h"
#include "bot/admin/user_decisions.h"
#include "botdb_commands.h"
#include "identities/bot_registry_records.h"
#include "storage/bot/management_snapshot.h"
#include "storage/bot/users.h"

namespace qv::qvctl::botdb {

namespace bot = storage::bot;

// Also reads role numbers, so it checks only that the word is a number and leaves the range to the
// caller. For "abc" the message is: user id must be a whole number, not "abc".
std::int64_t id_word(const Context& ctx, std::size_t n, const char* what)
{
    const auto& text = ctx.cl.word(n, what);
    const auto parsed = qv::parse_int64(text);
    if (!parsed)
        throw UsageError(std::string(what) + " must be a whole number, not \"" + text + "\"");
    return *parsed;
}

// Prints JSON in both modes: on one line with --json, otherwise indented by two spaces. The
// catalog commands print through it as well.
int print_row(const Context& ctx, const nlohmann::ordered_json& row)
{
    ctx.out << (ctx.json ? row.dump() : row.dump(2)) << std::endl;
    return 0;
}

namespace {

// The fallback stands in only for an absent option, not for a zero: --page-size 0 gives 0, not 10.
int int_option(const Context& ctx, const char* name, int fallback)
{
    const auto value = ctx.cl.integer(name);
    return value ? static_cast<int>(*value) : fallback;
}

int show(const Context& ctx)
{
    ctx.cl.allow_only({"bot"});
    ctx.max_words(4);
    const auto id = id_word(ctx, 3, "user id");
    // With --bot the user is read together with that bot's view of them, otherwise alone. Both
    // calls give an optional row of the same type, so one check below covers both.
    const auto bot_key = ctx.cl.option("bot");
    const auto user = bot_key ? checked(bot::get_user_for_bot(id, *bot_key), "users show")
                              : checked(bot::get_user(id), "users show");
    // An unknown id is not an error to the store: the call succeeds with no row. It becomes a
    // Failure here, so the command does not end as if it had found someone.
    if (!user)
        throw Failure("users show: no user " + std::to_string(id));
    return print_row(ctx, *user);
}

int search(const Context& ctx)
{
    ctx.cl.allow_only({"page", "page-size"});
    ctx.max_words(4);
    // The text may be left out. "botdb users search" is already three words, so word 3 exists only
    // when the count is above 3, and it is asked for only then; without it the search runs on an
    // empty text.
    const std::string text = ctx.cl.words().size() > 3 ? ctx.cl.word(3, "text") : std::string();
    return print_row(ctx,
                     checked(bot::search_users_for_admin(
                                 text, int_option(ctx, "page", 0), int_option(ctx, "page-size", 10)),
                             "users search"));
}

int request(const Context& ctx)
{
    ctx.cl.allow_only({"bot", "first", "last", "username", "text"});
    ctx.max_words(4);
    const auto id = id_word(ctx, 3, "user id");
    bot::AccessRequest given;
    // Names and text not given become empty strings. Only --bot is demanded, and it is read while
    // the arguments are prepared, so a missing one stops the command before the store is called.
    given.first_name = ctx.cl.option("first").value_or("");
    given.last_name = ctx.cl.option("last").value_or("");
    given.username = ctx.cl.option("username").value_or("");
    given.request_text = ctx.cl.option("text").value_or("");
    return print_row(
        ctx, checked(bot::request_bot_user_access(id, ctx.cl.required("bot"), given), "users request"));
}

int access(const Context& ctx)
{
    ctx.cl.allow_only({"bot", "status", "banned", "role"});
    ctx.max_words(4);
    const auto id = id_word(ctx, 3, "user id");
    const auto status = ctx.cl.integer("status");
    const auto banned = ctx.cl.integer("banned");
    // Tests whether the options are present, not their values, so --status 0 --banned 0 is
    // accepted.
    if (!status || !banned)
        throw UsageError("users access needs --status N and --banned N");
    // Stays empty without --role, so the store can tell "no role given" from a role of 0.
    std::optional<int> role;
    if (const auto given = ctx.cl.integer("role"))
        role = static_cast<int>(*given);
    checked(bot::set_bot_user_access(
                id, ctx.cl.required("bot"), static_cast<int>(*status), static_cast<int>(*banned), role),
            "users access");
    // Reads the user back for the same bot to show the state after the write. If no row comes
    // back, an empty object is printed instead of a failure.
    return print_row(ctx,
                     checked(bot::get_user_for_bot(id, ctx.cl.required("bot")), "users access")
                         .value_or(nlohmann::ordered_json::object()));
}

// Shared by role, ban and premium. A false value means the store reported no change; it is printed
// as "unchanged" and is not treated as an error.
int changed(const Context& ctx, bool value)
{
    return ctx.print(nlohmann::json{{"changed", value}}, value ? "changed" : "unchanged");
}

int role(const Context& ctx)
{
    ctx.cl.allow_only({"no-approve"});
    ctx.max_words(5);
    const auto id = id_word(ctx, 3, "user id");
    const auto role_value = id_word(ctx, 4, "role");
    // The flag is negative and the store's argument positive, hence the !: without --no-approve
    // the call passes true.
    return changed(
        ctx,
        checked(bot::update_user_role(id, static_cast<int>(role_value), !ctx.cl.flag("no-approve")),
                "users role"));
}

int ban(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(5);
    const auto id = id_word(ctx, 3, "user id");
    const auto& state = ctx.cl.word(4, "on or off");
    // Only the exact words pass, so "ON" is refused. Further down, a state other than "on" can
    // therefore only be "off", and no typing slip lifts a ban.
    if (state != "on" && state != "off")
        throw UsageError("users ban ID on|off");
    return changed(ctx, checked(bot::update_user_banned(id, state == "on"), "users ban"));
}

int premium(const Context& ctx)
{
    ctx.cl.allow_only({"until", "lifetime"});
    ctx.max_words(4);
    const auto id = id_word(ctx, 3, "user id");
    const auto until = ctx.cl.option("until");
    const bool lifetime = ctx.cl.flag("lifetime");
    // The two sides are equal when neither option is given (false, false) or when both are (true,
    // true). Exactly one of them gets past this line.
    if (until.has_value() == lifetime)
        throw UsageError("users premium ID needs one of --until TEXT or --lifetime");
    return changed(ctx, checked(bot::set_user_premium_subscription(id, until, lifetime), "users premium"));
}

int admins(const Context& ctx)
{
    ctx.cl.allow_only({"min-role"});
    ctx.max_words(3);
    // Without --min-role the list starts at kRoleAdmin. Text mode prints one id per line.
    const auto ids =
        checked(bot::list_admin_ids(int_option(ctx, "min-role", bot::kRoleAdmin)), "users admins");
    std::string text;
    for (const auto id : ids)
        text += (text.empty() ? "" : "\n") + std::to_string(id);
    return ctx.print(nlohmann::json(ids), text);
}

int reset(const Context& ctx)
{
    ctx.cl.allow_only({"keep"});
    ctx.max_words(3);
    // Without --keep the store receives no id at all, which is not the same as receiving 0.
    std::optional<std::int64_t> keep;
    if (const auto given = ctx.cl.integer("keep"))
        keep = *given;
    return print_row(ctx, checked(bot::reset_users_keep_primary_admin(keep), "users reset"));
}

/// One decision through the bot's decision path: the desktop without --as, else that chat admin (tested).
int decide(const Context& ctx)
{
    namespace decisions = qv::bot::admin;
    ctx.cl.allow_only({"as"});
    const auto id = id_word(ctx, 3, "user id");
    const auto& what = ctx.cl.word(4, "decision (approve, reject, delete, role N, premium CODE)");
    decisions::Actor actor = decisions::Actor::desktop();
    if (const auto as = ctx.cl.integer("as"))
        actor = decisions::Actor::chat_user(*as);
    // A Result has to hold something from the start. Each branch below either replaces this error
    // or throws, so it does not reach the user; a new branch must do one of the two as well.
    Result<decisions::Decision> decision = Error(ErrorCode::invalid_argument, "no decision");
    if (what == "approve" || what == "reject" || what == "delete") {
        // The word limit is set per decision because role and premium take one more word: "botdb
        // users decide 5 role 2" has six, while approve, reject and delete stop at five.
        ctx.max_words(5);
        decision = what == "approve"  ? decisions::approve(actor, id)
                   : what == "reject" ? decisions::reject(actor, id)
                                      : decisions::delete_request(actor, id);
    } else if (what == "role") {
        ctx.max_words(6);
        const auto role_value = id_word(ctx, 5, "role");
        // The range is tested on the 64-bit value before the cast to int. After the cast, a number
        // such as 4294967298 could come out as 2 and pass.
        if (role_value < 1 || role_value > 4)
            throw UsageError("users decide ID role N: N is 1 to 4");
        decision = decisions::set_role(actor, id, static_cast<int>(role_value));
    } else if (what == "premium") {
        ctx.max_words(6);
        const auto& code = ctx.cl.word(5, "Premium code (m1, m3, m6, m12, life)");
        const auto term = decisions::PremiumTerm::from_code(code);
        if (!term)
            throw UsageError("users decide ID premium CODE: CODE is m1, m3, m6, m12 or life");
        // Lifetime has no length to describe, so it gets a fixed word and the duration label is
        // asked only of the other terms. A lifetime grant is thus passed on as "premium_lifetime".
        const std::string label = term->kind == decisions::PremiumTerm::Kind::lifetime
                                      ? std::string("lifetime")
                                      : decisions::premium_duration_label(*term);
        decision = decisions::give_premium(actor, id, *term, "premium_" + label, qv::system_clock());
    } else {
        throw UsageError("users decide ID approve|reject|delete|role N|premium CODE [--as ADMIN]");
    }
    // The decisions all meet here, so an error from any of them is reported under the same name,
    // "users decide".
    const auto done = checked(std::move(decision), "users decide");
    const std::string outcome = decisions::outcome_name(done.outcome);
    nlohmann::json out{{"outcome", outcome}};
    // The outcome is in every answer, while message and batch appear only when there is one; a
    // batch of 0 stands for none. Text mode prints the outcome alone.
    if (!done.user_message.empty())
        out["message"] = done.user_message;
    if (done.batch != 0)
        out["batch"] = done.batch; // the next bot run delivers it
    return ctx.print(out, outcome);
}

} // namespace

// Only picks the handler; each handler checks its own options and word count. A new command needs
// a line here and its name in both lists, the prompt and the error at the end.
int run_users(const Context& ctx)
{
    const auto& command = ctx.cl.word(
        2, "botdb users command (show, search, request, access, role, ban, premium, admins, reset, decide)");
    if (command == "show")
        return show(ctx);
    if (command == "search")
        return search(ctx);
    if (command == "request")
        return request(ctx);
    if (command == "access")
        return access(ctx);
    if (command == "role")
        return role(ctx);
    if (command == "ban")
        return ban(ctx);
    if (command == "premium")
        return premium(ctx);
    if (command == "admins")
        return admins(ctx);
    if (command == "reset")
        return reset(ctx);
    if (command == "decide")
        return decide(ctx);
    throw UsageError("unknown botdb users command (show, search, request, access, role, ban, premium, "
                     "admins, reset, decide)");
}

int run_registry(const Context& ctx)
{
    ctx.cl.allow_only({"no-sync"});
    ctx.max_words(2);
    // With --no-sync the stored list is only read. Otherwise the candidates from the identities
    // module are handed to the store's sync first, and the rows it returns are printed.
    const auto rows = ctx.cl.flag("no-sync")
                          ? checked(bot::list_registered_bots(), "registry")
                          : checked(bot::sync_bot_registry(identities::registry_candidates()), "registry");
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& row : rows)
        list.push_back(row);
    return print_row(ctx, list);
}

int run_snapshot(const Context& ctx)
{
    ctx.cl.allow_only({"no-users"});
    ctx.max_words(3);
    const auto destination = typed_path(ctx.cl.word(2, "destination database"));
    // The flag is negative, so users are included unless --no-users is given. The JSON answer
    // repeats this choice next to the path.
    const bool users = !ctx.cl.flag("no-users");
    checked(bot::export_bot_management_snapshot(destination, identities::registry_candidates(), users),
            "snapshot");
    return ctx.print(nlohmann::json{{"path", destination.string()}, {"users", users}}, destination.string());
}

} // namespace qv::qvctl::botdb
