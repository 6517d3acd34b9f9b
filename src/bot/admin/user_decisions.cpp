/*
 * Turns decisions about users, taken in a chat, by the system or on the desktop, into storage
 * writes, and composes the Italian messages that go with them. The chat and system functions fill
 * a write and hand it to one common runner. The desktop functions also take the row the operator
 * was looking at and a bot key: an empty key addresses the user's own record, any other key
 * addresses that user's access to one bot, and Premium and the return to normal then touch both.
 * Messages are supplied as callbacks, so they are built from the row that the storage layer passes
 * in.
 */
#include "bot/admin/user_decisions.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/runtime/markup_escape.h"

namespace qv::bot::admin {
namespace {

namespace sb = storage::bot;
using namespace std::chrono;

// A missing key, a value that is not a string and a blank text all give "", which the callers read
// as "no name".
std::string text_of(const sb::Row& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? text::trimmed_unicode(it->get<std::string>()) : std::string();
}

/// "@username", or "@" and the id when the user has none (22.107).
std::string at_username(const sb::Row& user, std::int64_t id)
{
    std::string name = user.is_object() ? text_of(user, "username") : std::string();
    // The name is escaped because the messages around it carry ** and _ marks: an underscore in a
    // username would otherwise be read as formatting.
    return "@" + escape_markdown(name.empty() ? std::to_string(id) : name);
}

// Fills the fields common to the decisions on the user's record; callers add the role, expiry,
// notices and checks before writing.
sb::DecisionWrite write_for(const Actor& actor, std::int64_t user, sb::UserChange change, std::string action)
{
    sb::DecisionWrite d;
    d.user = user;
    d.change = change;
    // Only a decision taken in a chat names an actor to check; for the system and the desktop the
    // field stays unset.
    if (actor.kind == Actor::Kind::chat)
        d.checked_actor = actor.id;
    d.log_action = std::move(action);
    return d;
}

// Common end of the chat and system decisions. `message` is a plain function pointer, so the
// lambdas given to it cannot capture anything: whatever they need has to come from the row and the
// id. nullptr means that the user is not written to.
Result<Decision> run(sb::DecisionWrite write, std::string (*message)(const sb::Row&, std::int64_t))
{
    // The user's message is an outbox entry of the decision's own commit: the bot's sender delivers it
    // once, also when the bot or the process dies right after the decision.
    if (message != nullptr)
        write.outbox = [message, id = write.user](const sb::Row& user, const std::vector<std::int64_t>&) {
            // A single batch with a single message. The label beside the id shows the username
            // unescaped, unlike the message text itself, which goes through the Markdown escaping.
            sb::OutboxBatchPlan batch;
            batch.kind = sb::OutboxKind::decision;
            const std::string name = user.is_object() ? text_of(user, "username") : std::string();
            batch.messages.push_back({id, name.empty() ? std::to_string(id) : "@" + name, message(user, id)});
            return std::vector<sb::OutboxBatchPlan>{batch};
        };
    QV_TRY(auto written, sb::write_user_decision(write));
    Decision out;
    out.outcome = written.outcome;
    // A refused actor gets an empty row, so nothing about the user is handed back to them.
    out.user = written.outcome == DecisionOutcome::refused ? sb::Row() : written.user;
    // The text is returned only when something changed; repeating a decision that comes out
    // `unchanged` gives no message here.
    if (written.outcome == DecisionOutcome::changed && message != nullptr)
        out.user_message = message(written.user, write.user);
    if (!written.outbox_batches.empty())
        out.batch = written.outbox_batches.front();
    return out;
}

} // namespace

// Reads the short codes: "life" is lifetime and "m" with a number is that many months, so "m6" is
// six. Whatever else is given yields no term.
std::optional<PremiumTerm> PremiumTerm::from_code(std::string_view code)
{
    PremiumTerm term;
    if (code == "life") {
        term.kind = Kind::lifetime;
        return term;
    }
    if (code.empty() || code.front() != 'm')
        return std::nullopt;
    const auto digits = code.substr(1);
    if (digits.empty())
        return term; // "m" alone is one month
    int n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole rest must be a number from 1 to 120. "m6x" stops before the end, "m0" and "m121"
    // are out of range, and "m+3" fails because from_chars takes no plus sign.
    if (error != std::errc() || end != digits.data() + digits.size() || n < 1 || n > 120)
        return std::nullopt;
    term.months = n;
    return term;
}

// Moves a date by whole months, also backwards, and keeps the day of the month where the target
// month has it.
year_month_day add_months(year_month_day base, int months)
{
    // Months are counted from 0 here so that division and remainder split cleanly into years and
    // month. November plus 3 is 10 + 3 = 13: one year on and month 1, February.
    const int index = static_cast<int>(static_cast<unsigned>(base.month())) - 1 + months;
    int year_offset = index / 12;
    int month = index % 12;
    // In C++ the remainder of a negative number is negative. January minus 1 gives index -1, so
    // year offset 0 and month -1, corrected to month 11 (December) of the year before.
    if (month < 0) {
        month += 12;
        year_offset -= 1;
    }
    const year y = base.year() + std::chrono::years(year_offset);
    const auto m = std::chrono::month(static_cast<unsigned>(month + 1));
    // The day is capped at the last one of the target month, leap years included: 31 January plus
    // one month is 28 or 29 February, not a date in March.
    const auto last = year_month_day_last(y, month_day_last(m)).day();
    return {y, m, std::min(base.day(), last)};
}

// Today's date in the process's time zone, not in UTC, so near midnight the two can differ by a
// day.
year_month_day local_today(const Clock& clock)
{
    const std::time_t now = system_clock::to_time_t(clock.system_now());
    std::tm local{};
    // localtime_r fills the caller's own struct, so threads do not share a buffer as they would
    // with localtime. Its years count from 1900 and its months from 0, hence the two corrections
    // below.
    localtime_r(&now, &local);
    return {year(local.tm_year + 1900),
            std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
            day(static_cast<unsigned>(local.tm_mday))};
}

// No value means no expiry (lifetime). A term in months starts from today's local date, not from
// an expiry the user may already have.
std::optional<std::string> premium_expiry(const PremiumTerm& term, const Clock& clock)
{
    if (term.kind == PremiumTerm::Kind::lifetime)
        return std::nullopt;
    const auto last =
        term.kind == PremiumTerm::Kind::date ? term.day : add_months(local_today(clock), term.months);
    // The last day counts in full, up to its final second, and the text carries no zone. One month
    // given on 31 January 2025 yields "2025-02-28T23:59:59".
    return fmt::format("{:04}-{:02}-{:02}T23:59:59",
                       static_cast<int>(last.year()),
                       static_cast<unsigned>(last.month()),
                       static_cast<unsigned>(last.day()));
}

std::string premium_duration_label(const PremiumTerm& term)
{
    switch (term.kind) {
    case PremiumTerm::Kind::lifetime:
        return "lifetime";
    case PremiumTerm::Kind::date:
        return fmt::format("fino al {:02}/{:02}/{:04}",
                           static_cast<unsigned>(term.day.day()),
                           static_cast<unsigned>(term.day.month()),
                           static_cast<int>(term.day.year()));
    case PremiumTerm::Kind::months:
        break;
    }
    // Only exactly 12 months have a word of their own; 24 reads "24 mesi".
    if (term.months == 12)
        return "annuale";
    if (term.months == 1)
        return "1 mese";
    return std::to_string(term.months) + " mesi";
}

// Tries the full name, the username and then the numeric id, and ends in a generic word, so the
// result is never empty.
std::string display_name(const sb::Row& user)
{
    if (!user.is_object())
        return "utente";
    std::string name = text_of(user, "first_name");
    if (const auto last = text_of(user, "last_name"); !last.empty())
        name += (name.empty() ? "" : " ") + last;
    if (!name.empty())
        return name;
    if (const auto username = text_of(user, "username"); !username.empty())
        return "@" + username;
    if (const auto id = user.find("telegram_id"); id != user.end() && id->is_number_integer())
        return std::to_string(id->get<std::int64_t>());
    return "utente";
}

Result<RequestOutcome> submit_request(std::int64_t user,
                                      const std::string& first_name,
                                      const std::string& last_name,
                                      const std::string& username,
                                      const std::string& text)
{
    sb::RegistrationRequest request;
    request.user = user;
    request.first_name = text::trimmed_unicode(first_name);
    request.last_name = text::trimmed_unicode(last_name);
    request.username = text::trimmed_unicode(username);
    request.text = text;
    std::string excerpt = text::first_code_points(text, 180);
    // Comparing sizes in bytes is enough to know that the text was cut, as the excerpt is its
    // beginning. The cut is made by code points so that no character is split, and the full text
    // still travels in `text`.
    if (excerpt.size() < text.size())
        excerpt += "...";
    request.notice_message = "Utente " + std::to_string(user) + ": " + excerpt;
    return sb::write_registration_request(request);
}

// The same decision serves an admin and the automatic approval, which differ in the log action and
// in the role.
Result<Decision> approve(const Actor& actor, std::int64_t user)
{
    const bool automatic = actor.kind == Actor::Kind::system;
    auto write =
        write_for(actor, user, sb::UserChange::approve, automatic ? "autoapprova_sistema" : "approve");
    write.mark_registration_read = true;
    // Only the automatic approval sets the role, to the plain user one; an admin's approval leaves
    // the field as the write has it by default.
    if (automatic)
        write.role = sb::kRoleUser;
    return run(write, [](const sb::Row& row, std::int64_t id) {
        return "✅ Complimenti " + at_username(row, id) +
               ", la tua richiesta è stata **accettata**! Benvenuto 🙂";
    });
}

Result<Decision> reject(const Actor& actor, std::int64_t user)
{
    auto write = write_for(actor, user, sb::UserChange::reject, "reject");
    write.mark_registration_read = true;
    return run(write, [](const sb::Row& row, std::int64_t id) {
        return "❌ " + at_username(row, id) + ", la tua richiesta è stata _rifiutata_ e sei stato bannato.";
    });
}

Result<Decision> delete_request(const Actor& actor, std::int64_t user)
{
    auto write = write_for(actor, user, sb::UserChange::delete_request, "delete");
    write.mark_registration_read = true;
    return run(write, [](const sb::Row& row, std::int64_t id) {
        return "⚠️ " + at_username(row, id) +
               ", la tua richiesta è stata _eliminata_ dall’amministrazione.";
    });
}

Result<Decision> set_role(const Actor& actor, std::int64_t user, int role)
{
    // Checked before anything is written. The test is a range, so it relies on the role constants
    // being consecutive numbers from user to admin.
    if (role < sb::kRoleUser || role > sb::kRoleAdmin)
        return Error(ErrorCode::invalid_argument, "ruolo non valido: " + std::to_string(role));
    auto write = write_for(actor, user, sb::UserChange::role, "change_role");
    write.role = role;
    // No message goes to the user about a role change.
    return run(write, nullptr);
}

Result<Decision> give_premium(const Actor& actor,
                              std::int64_t user,
                              const PremiumTerm& term,
                              const std::string& log_action,
                              const Clock& clock)
{
    auto write = write_for(actor, user, sb::UserChange::premium, log_action);
    write.lifetime = term.kind == PremiumTerm::Kind::lifetime;
    // This has no value for a lifetime term, which the flag above marks, so the two fields always
    // agree.
    write.expires_at = premium_expiry(term, clock);
    const std::string duration = premium_duration_label(term);
    // The notice is a callback because the user's names are known only from the row that the write
    // supplies. Duration and id are captured by value, so it does not depend on this call's
    // locals.
    write.premium_notice = [duration, user](const sb::Row& row) {
        return "⭐ Utente diventato Premium\n\n👤 " + display_name(row) + "\n🆔 " + std::to_string(user) +
               "\n📅 Durata: " + duration;
    };
    return run(write, nullptr);
}

Result<Decision> set_banned(const Actor& actor, std::int64_t user, bool banned)
{
    return run(
        write_for(
            actor, user, banned ? sb::UserChange::ban : sb::UserChange::unban, banned ? "ban" : "unban"),
        nullptr);
}

Result<Decision> make_normal(const Actor& actor, std::int64_t user)
{
    // The same kind of change as set_role, but with a fixed role and a log action of its own,
    // which keeps a downgrade recognisable in the log.
    auto write = write_for(actor, user, sb::UserChange::role, "downgrade_normal");
    write.role = sb::kRoleUser;
    return run(write, nullptr);
}

const char* outcome_name(DecisionOutcome outcome)
{
    switch (outcome) {
    case DecisionOutcome::changed:
        return "changed";
    case DecisionOutcome::unchanged:
        return "unchanged";
    case DecisionOutcome::not_found:
        return "not_found";
    case DecisionOutcome::refused:
        return "refused";
    }
    // Reached only by a value outside the enumeration.
    return "unknown";
}

} // namespace qv::bot::admin

namespace qv::bot::admin {
namespace {

namespace sb = storage::bot;

// One desktop action in both its forms. `change` drives the write on the user's own record, while
// `status` and `banned` are the values set when the action is limited to one bot. The name, the
// log action and the read mark serve either form.
struct DesktopRule
{
    DesktopAction action;
    const char* name;
    sb::UserChange change;
    int status;
    int banned;
    const char* log;
    bool mark_read;
};

// Approve, reject and delete-request settle a pending request, so they also mark the registration
// as read; the other three do not. Ban and unban both write status 1 and differ only in the flag.
// Remove and delete-request share the log action "delete", so the log action alone does not tell
// them apart.
constexpr DesktopRule kDesktop[] = {
    {DesktopAction::approve, "approve", sb::UserChange::approve, 1, 0, "approve", true},
    {DesktopAction::reject, "reject", sb::UserChange::reject, 0, 1, "reject", true},
    {DesktopAction::delete_request, "delete-request", sb::UserChange::delete_request, -1, 0, "delete", true},
    {DesktopAction::ban, "ban", sb::UserChange::ban, 1, 1, "ban", false},
    {DesktopAction::unban, "unban", sb::UserChange::unban, 1, 0, "unban", false},
    {DesktopAction::remove, "remove", sb::UserChange::remove, 0, 0, "delete", false},
};

// An action without a row falls back to the first one, approve, so each new action needs its row
// in the table.
const DesktopRule& rule_of(DesktopAction action)
{
    for (const auto& s : kDesktop)
        if (s.action == action)
            return s;
    return kDesktop[0];
}

// The text for each action, used both for the outbox entry and for the message handed back to the
// desktop, so the two read the same when built from the same row.
std::string desktop_message(DesktopAction action, const sb::Row& user, std::int64_t id)
{
    const std::string who = at_username(user, id);
    switch (action) {
    case DesktopAction::approve:
        return "✅ Complimenti " + who + ", la tua richiesta è stata **accettata**! Benvenuto 🙂";
    case DesktopAction::reject:
        return "❌ " + who + ", la tua richiesta è stata _rifiutata_ e sei stato bannato.";
    case DesktopAction::delete_request:
        return "⚠️ " + who + ", la tua richiesta è stata _eliminata_ dall’amministrazione.";
    case DesktopAction::ban:
        return "❌ " + who + ", sei stato _bannato_ dall’amministrazione.";
    case DesktopAction::unban:
        return "✅ " + who + ", il tuo accesso è stato _ripristinato_.";
    case DesktopAction::remove:
        // Remove has its text after the switch, which therefore also serves as the default.
        break;
    }
    return "⚠️ " + who +
           ", sei stato _rimosso_ dall’elenco degli utenti registrati. La richiesta torna in attesa di "
           "approvazione.";
}

// A value that is absent or not an integer gives the fallback, so a row lacking a column can still
// be compared.
int int_field(const sb::Row& row, const char* key, int fallback)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

// Builds the test that compares the row before the write with what the operator saw. Without a
// seen row the function is empty, meaning no check is asked for.
std::function<bool(const sb::Row&)> seen_test(std::optional<SeenRow> seen)
{
    if (!seen)
        return {};
    return [s = *seen](const sb::Row& before) {
        // All three values must match. Absent ones count as status 0, not banned and plain user,
        // so the seen row must have been read with the same defaults.
        return int_field(before, "status", 0) == s.status && int_field(before, "banned", 0) == s.banned &&
               int_field(before, "role", sb::kRoleUser) == s.role;
    };
}

// The same expectation for the write on one bot's access, which takes plain values and not a test;
// the order is status, banned, role.
std::optional<std::array<int, 3>> seen_triple(std::optional<SeenRow> seen)
{
    if (!seen)
        return std::nullopt;
    return std::array<int, 3>{seen->status, seen->banned, seen->role};
}

// Copies the part common to both kinds of write. The batch is left to the callers, since it is the
// user's message in one case and the admins' notice in another.
DesktopDecision from_write(const sb::DecisionWriteResult& written)
{
    DesktopDecision out;
    out.outcome = written.outcome;
    out.stale = written.stale;
    out.user = written.user;
    return out;
}

/// "@username", or the id, as the owner reads who a message is for.
std::string outbox_label(const sb::Row& user, std::int64_t id)
{
    // Not escaped, unlike the name inside the message: this is a label, not Markdown text.
    const std::string name = user.is_object() ? text_of(user, "username") : std::string();
    return name.empty() ? std::to_string(id) : "@" + name;
}

/// The decision's message to its user, as one `decision` batch.
sb::DecisionOutbox user_outbox(DesktopAction action, std::int64_t id)
{
    return [action, id](const sb::Row& user, const std::vector<std::int64_t>&) {
        sb::OutboxBatchPlan batch;
        batch.kind = sb::OutboxKind::decision;
        batch.messages.push_back({id, outbox_label(user, id), desktop_message(action, user, id)});
        return std::vector<sb::OutboxBatchPlan>{batch};
    };
}

std::string premium_notice_text(const sb::Row& user, std::int64_t id, const std::string& label)
{
    // The user's text: the names (else the username) with "(@username)", else the id.
    std::string name =
        user.is_object()
            ? text::trimmed_unicode(text_of(user, "first_name") + " " + text_of(user, "last_name"))
            : std::string();
    const std::string username = user.is_object() ? text_of(user, "username") : std::string();
    // With first name "Anna" and username "anna1" this gives "Anna (@anna1)"; without names,
    // "anna1 (@anna1)"; without a username, the names or finally the id.
    std::string who = !username.empty() ? (name.empty() ? username : name) + " (@" + username + ")"
                      : name.empty()    ? std::to_string(id)
                                        : name;
    return "⭐ Utente diventato Premium\n\n👤 " + who + "\n🆔 " + std::to_string(id) + "\n📅 Durata: " + label;
}

} // namespace

const char* desktop_action_name(DesktopAction action)
{
    return rule_of(action).name;
}

// The inverse of desktop_action_name over the same table, so the two cannot drift apart. The match
// is exact and case-sensitive.
std::optional<DesktopAction> desktop_action_from(std::string_view name)
{
    for (const auto& s : kDesktop)
        if (name == s.name)
            return s.action;
    return std::nullopt;
}

// A date appears without the "fino al" of the chat label; the other terms read the same. The
// result is also part of the log action, so changing it changes what is logged.
std::string desktop_premium_label(const PremiumTerm& term)
{
    if (term.kind == PremiumTerm::Kind::date)
        return fmt::format("{:02}/{:02}/{:04}",
                           static_cast<unsigned>(term.day.day()),
                           static_cast<unsigned>(term.day.month()),
                           static_cast<int>(term.day.year()));
    return premium_duration_label(term);
}

// Applies one action either to the user's own record or to their access to one bot, never to both.
// The table supplies the values for either path, and both come back in the same form.
Result<DesktopDecision> decide_from_desktop(DesktopAction action,
                                            std::int64_t user,
                                            const std::string& scope_bot_key,
                                            std::optional<SeenRow> seen)
{
    const auto& rule = rule_of(action);
    DesktopDecision out;
    if (scope_bot_key.empty()) {
        auto write = write_for(Actor::desktop(), user, rule.change, rule.log);
        write.mark_registration_read = rule.mark_read;
        // The comparison with the seen row is handed to the write and not made here, where the row
        // could change between the check and the write.
        write.still_as_seen = seen_test(seen);
        write.outbox = user_outbox(action, user);
        QV_TRY(const auto written, sb::write_user_decision(write));
        out = from_write(written);
        if (!written.outbox_batches.empty())
            out.batch = written.outbox_batches.front();
    } else {
        sb::BotAccessDecision write;
        write.user = user;
        write.bot_key = scope_bot_key;
        write.status = rule.status;
        write.banned = rule.banned;
        write.log_action = rule.log;
        write.mark_registration_read = rule.mark_read;
        write.seen = seen_triple(seen);
        write.outbox = user_outbox(action, user);
        QV_TRY(const auto written, sb::write_bot_access_decision(write));
        out = from_write(written);
        if (!written.outbox_batches.empty())
            out.batch = written.outbox_batches.front();
    }
    // As with the outbox entry, the text is built from the row; it is filled in only for an actual
    // change, not for a stale or repeated decision.
    if (out.outcome == DecisionOutcome::changed)
        out.user_message = desktop_message(action, out.user, user);
    return out;
}

// Sets a role from the desktop. With a bot key, a role other than Premium touches only that bot's
// override and ends there. Premium goes on to a second write on the user's record, because that is
// where its term and expiry are set. Without a key there is a single write, on the user's record.
Result<DesktopDecision> change_role_from_desktop(std::int64_t user,
                                                 const std::string& scope_bot_key,
                                                 int role,
                                                 const std::optional<PremiumTerm>& term,
                                                 const Clock& clock,
                                                 std::optional<SeenRow> seen)
{
    if (role < sb::kRoleUser || role > sb::kRoleAdmin)
        return Error(ErrorCode::invalid_argument, "ruolo non valido: " + std::to_string(role));
    // This check is what makes the later uses of *term valid: past it, a Premium role always has a
    // term.
    if (role == sb::kRolePremium && !term)
        return Error(ErrorCode::invalid_argument, "durata Premium mancante");
    const std::string label = term ? desktop_premium_label(*term) : std::string();
    // The log action carries the duration, for instance "premium_annuale" or "premium_31/12/2025".
    const std::string log = role == sb::kRolePremium ? "premium_" + label : "change_role";
    DesktopDecision out;
    if (!scope_bot_key.empty()) {
        sb::BotAccessDecision write;
        write.user = user;
        write.bot_key = scope_bot_key;
        write.role_override = role;
        write.log_action = log;
        write.seen = seen_triple(seen);
        QV_TRY(const auto written, sb::write_bot_access_decision(write));
        out = from_write(written);
        // A stale view or an unknown user stops here, before the user's record is touched. For
        // Premium an `unchanged` override does not stop the run, since the expiry may still need
        // updating.
        if (out.stale || out.outcome == DecisionOutcome::not_found || role != sb::kRolePremium)
            return out;
    }
    if (role == sb::kRolePremium) {
        auto write = write_for(Actor::desktop(), user, sb::UserChange::premium, log);
        write.lifetime = term->kind == PremiumTerm::Kind::lifetime;
        write.expires_at = premium_expiry(*term, clock);
        write.premium_notice = [user, label](const sb::Row& row) {
            return premium_notice_text(row, user, label);
        };
        // The admins hear of it in their chats, in id order; the first failure ends the round.
        write.outbox = [user, label](const sb::Row& row, const std::vector<std::int64_t>& admins) {
            sb::OutboxBatchPlan batch;
            batch.kind = sb::OutboxKind::notice;
            batch.stop_on_failure = true;
            // One text for all the admins, composed once from the row; with no admins the batch
            // has no messages.
            const std::string text = premium_notice_text(row, user, label);
            for (const auto admin : admins)
                batch.messages.push_back({admin, std::to_string(admin), text});
            return std::vector<sb::OutboxBatchPlan>{batch};
        };
        // The seen row is checked once. With a bot key it already went to the access write above,
        // and it describes that bot's view, not the user's record.
        if (scope_bot_key.empty())
            write.still_as_seen = seen_test(seen);
        QV_TRY(const auto written, sb::write_user_decision(write));
        // Must be read before `out` is replaced by the second result, or the outcome of the first
        // write would be lost.
        const bool bot_changed = out.outcome == DecisionOutcome::changed;
        out = from_write(written);
        if (!written.outbox_batches.empty())
            out.notice_batch = written.outbox_batches.front();
        // Two writes, one answer: if the bot's override changed and the user's record was already
        // as asked, the operator still gets `changed`, and with it the notice text below.
        if (bot_changed && out.outcome == DecisionOutcome::unchanged && !out.stale)
            out.outcome = DecisionOutcome::changed;
        if (out.outcome == DecisionOutcome::changed)
            out.admin_notice = premium_notice_text(out.user, user, label);
        return out;
    }
    auto write = write_for(Actor::desktop(), user, sb::UserChange::role, log);
    write.role = role;
    write.still_as_seen = seen_test(seen);
    QV_TRY(const auto written, sb::write_user_decision(write));
    return from_write(written);
}

// Brings a user back to the plain role. Unlike change_role_from_desktop with that role, a bot key
// does not end the work at the override: the role on the user's own record is lowered as well.
Result<DesktopDecision>
make_normal_from_desktop(std::int64_t user, const std::string& scope_bot_key, std::optional<SeenRow> seen)
{
    DesktopDecision out;
    if (!scope_bot_key.empty()) {
        sb::BotAccessDecision write;
        write.user = user;
        write.bot_key = scope_bot_key;
        write.role_override = sb::kRoleUser;
        write.log_action = "downgrade_normal";
        write.seen = seen_triple(seen);
        QV_TRY(const auto written, sb::write_bot_access_decision(write));
        out = from_write(written);
        // Without this return the user's record would be downgraded even though the operator's
        // view was out of date.
        if (out.stale || out.outcome == DecisionOutcome::not_found)
            return out;
    }
    auto write = write_for(Actor::desktop(), user, sb::UserChange::role, "downgrade_normal");
    write.role = sb::kRoleUser;
    // As for Premium, only a run without a bot key compares the seen row here; otherwise the first
    // write has done so.
    if (scope_bot_key.empty())
        write.still_as_seen = seen_test(seen);
    QV_TRY(const auto written, sb::write_user_decision(write));
    // Kept before `out` is overwritten, so that a change to the override alone is still reported
    // as `changed`.
    const bool bot_changed = out.outcome == DecisionOutcome::changed;
    out = from_write(written);
    if (bot_changed && out.outcome == DecisionOutcome::unchanged)
        out.outcome = DecisionOutcome::changed;
    return out;
}

} // namespace qv::bot::admin
