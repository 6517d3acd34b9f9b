#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/bot/decision_writes.h"

namespace qv {
class Clock;
}

// The one place every decision on a bot user goes through, whoever decides (an administrator in the chat,
// the system, the desktop): the decider is tested at that moment inside the decision's transaction, and
// the change, its log row and its notices are written together. Only a change logs, notifies and carries
// the text for the user.
// Thread: blocking; the bot calls these through db_call.
namespace qv::bot::admin {

using storage::bot::DecisionOutcome;
using storage::bot::RequestOutcome;

struct Actor
{
    enum class Kind
    {
        chat,    // a chat user: must be an administrator now
        system,  // the automatic approval
        desktop, // the desktop administration
    };
    Kind kind = Kind::desktop;
    std::int64_t id = 0;

    [[nodiscard]] static Actor chat_user(std::int64_t id) { return {Kind::chat, id}; }

    [[nodiscard]] static Actor system() { return {Kind::system, 0}; }

    [[nodiscard]] static Actor desktop() { return {Kind::desktop, 0}; }
};

struct Decision
{
    DecisionOutcome outcome = DecisionOutcome::not_found;
    /// With a change of approve, reject or delete: the Markdown text for the user; else empty.
    std::string user_message;
    /// The user's record after the decision (null when not found or refused).
    storage::bot::Row user;
    /// The outbox batch that carries `user_message`, written with the decision; 0 when none is owed.
    std::int64_t batch = 0;
};

/// A Premium period: months from today's local date, for life, or to a day (each ends at 23:59:59).
struct PremiumTerm
{
    enum class Kind
    {
        months,
        lifetime,
        date,
    };
    Kind kind = Kind::months;
    int months = 1;
    std::chrono::year_month_day day{};

    /// "m1", "m3", "m6", "m12" (the letter m with a number, 1 when none follows: 1..120) or "life".
    [[nodiscard]] static std::optional<PremiumTerm> from_code(std::string_view code);
};

/// `base` plus `months`, on the same day or the target month's last day when it is shorter.
[[nodiscard]] std::chrono::year_month_day add_months(std::chrono::year_month_day base, int months);
/// Today's local calendar date by `clock`.
[[nodiscard]] std::chrono::year_month_day local_today(const Clock& clock);
/// "YYYY-MM-DDT23:59:59" of the term's last day; none for lifetime.
[[nodiscard]] std::optional<std::string> premium_expiry(const PremiumTerm& term, const Clock& clock);
/// The notice's duration: "lifetime", "annuale", "1 mese", "{n} mesi", or "fino al DD/MM/YYYY".
[[nodiscard]] std::string premium_duration_label(const PremiumTerm& term);
/// 10.101's display name of a user row: the names, else "@username", else the id, else "utente".
[[nodiscard]] std::string display_name(const storage::bot::Row& user);

/// A registration request with its notice: "Utente {id}: " and the first 180 characters of the text.
[[nodiscard]] Result<RequestOutcome> submit_request(std::int64_t user,
                                                    const std::string& first_name,
                                                    const std::string& last_name,
                                                    const std::string& username,
                                                    const std::string& text);

/// As the system: role 1 and "autoapprova_sistema"; else "approve".
[[nodiscard]] Result<Decision> approve(const Actor& actor, std::int64_t user);
[[nodiscard]] Result<Decision> reject(const Actor& actor, std::int64_t user);
[[nodiscard]] Result<Decision> delete_request(const Actor& actor, std::int64_t user);
/// Roles 1..4 (other values: invalid_argument), logged "change_role".
[[nodiscard]] Result<Decision> set_role(const Actor& actor, std::int64_t user, int role);
/// Premium for the term, logged `log_action`, with the "premium" notice.
[[nodiscard]] Result<Decision> give_premium(const Actor& actor,
                                            std::int64_t user,
                                            const PremiumTerm& term,
                                            const std::string& log_action,
                                            const Clock& clock);
/// Logged "ban" or "unban".
[[nodiscard]] Result<Decision> set_banned(const Actor& actor, std::int64_t user, bool banned);
/// Role 1, approved, Premium cleared; logged "downgrade_normal".
[[nodiscard]] Result<Decision> make_normal(const Actor& actor, std::int64_t user);

[[nodiscard]] const char* outcome_name(DecisionOutcome outcome);

// The desktop's decisions: in the scope of every bot they change the users row; in one bot's scope that
// bot's row of bot_user_access (the global row stays), except where a Premium change needs the global row.
// The row the owner saw travels with the decision: when it changed meanwhile nothing is written (`stale`).

enum class DesktopAction
{
    approve,
    reject,
    delete_request,
    ban,
    unban,
    remove, // back from the registered users to the requests
};

[[nodiscard]] const char* desktop_action_name(DesktopAction action);
[[nodiscard]] std::optional<DesktopAction> desktop_action_from(std::string_view name);

/// status, banned and role of the row as the list showed it (in a bot's scope: its row's values).
struct SeenRow
{
    int status = 0;
    int banned = 0;
    int role = 1;
};

struct DesktopDecision
{
    DecisionOutcome outcome = DecisionOutcome::not_found;
    bool stale = false;
    /// With a change: the Markdown text for the user (empty for a role change).
    std::string user_message;
    /// With a Premium change: the admins' notice ("⭐ Utente diventato Premium" ...), else empty.
    std::string admin_notice;
    storage::bot::Row user;
    /// The outbox batch of the user's message, written with the decision; 0 when none is owed.
    std::int64_t batch = 0;
    /// The outbox batch of the admins' notice (a `notice` batch, in id order); 0 when none.
    std::int64_t notice_batch = 0;
};

inline constexpr const char* kStaleText = "L'utente è cambiato nel frattempo: lista aggiornata.";

[[nodiscard]] Result<DesktopDecision> decide_from_desktop(DesktopAction action,
                                                          std::int64_t user,
                                                          const std::string& scope_bot_key,
                                                          std::optional<SeenRow> seen = std::nullopt);
/// Role 1..4; role 2 takes `term` (required) and tells the admins. Logged "change_role" or
/// "premium_<label>".
[[nodiscard]] Result<DesktopDecision> change_role_from_desktop(std::int64_t user,
                                                               const std::string& scope_bot_key,
                                                               int role,
                                                               const std::optional<PremiumTerm>& term,
                                                               const Clock& clock,
                                                               std::optional<SeenRow> seen = std::nullopt);
/// "Normale": in a bot's scope its override becomes 1; in every scope the global role 1, Premium cleared.
[[nodiscard]] Result<DesktopDecision> make_normal_from_desktop(std::int64_t user,
                                                               const std::string& scope_bot_key,
                                                               std::optional<SeenRow> seen = std::nullopt);
/// The duration dialog's label: "1 mese", "3 mesi", "6 mesi", "annuale", "lifetime", a day as DD/MM/YYYY.
[[nodiscard]] std::string desktop_premium_label(const PremiumTerm& term);

} // namespace qv::bot::admin
