#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "storage/bot/outbox.h"
#include "storage/bot/users.h"

// The administrators' decisions on one user, each as one immediate transaction: the deciding chat
// administrator is tested inside it, then the users row, its log_user row and its notices are written
// together, or nothing is. A registration request is stored the same way with its notice.
// Thread: any thread that may block; the bot reaches these through db_call.
namespace qv::storage::bot {

enum class UserChange
{
    approve,        // status 1, banned 0, joined_at now (and `role` when it is set)
    reject,         // banned 1
    delete_request, // status -1, banned 0, role 1, no joined_at
    role,           // update_user_role(role, approve)
    premium,        // set_user_premium_subscription(expires_at, lifetime, approve)
    ban,            // banned 1
    unban,          // banned 0
    remove,         // back to the requests: status 0, banned 0, role 1, no joined_at
};

enum class DecisionOutcome
{
    changed,
    unchanged, // the row already held the decision: nothing written
    not_found, // no such user
    refused,   // the deciding chat user is no administrator now
};

/// With a change: the messages the decision owes, made from the user's row after it and the bot's
/// administrators (role 4 or more, approved, not banned, in id order) as they stand inside the
/// transaction. Each batch is written in the decision's own transaction: the decision and its messages
/// are one commit.
using DecisionOutbox =
    std::function<std::vector<OutboxBatchPlan>(const Row& user, const std::vector<std::int64_t>& admins)>;

struct DecisionWrite
{
    std::int64_t user = 0;
    UserChange change = UserChange::approve;
    /// A chat user who must pass the admin test (role 4 or more, approved, not banned) inside the
    /// transaction; also the log row's actor. None: the system or the desktop (no actor in the log).
    std::optional<std::int64_t> checked_actor;
    /// role: the new role (clamped to 1..4); approve: also set this role when it is not 0.
    int role = 0;
    std::optional<std::string> expires_at;
    bool lifetime = false;
    /// The log_user action written with a change.
    std::string log_action;
    /// Marks the user's unread registration notices read with a change.
    bool mark_registration_read = false;
    /// With a change: the text of a "premium" notice about the user, made from the row after it.
    std::function<std::string(const Row& user)> premium_notice;
    /// Tested on the row before the change, inside the transaction: false writes nothing and answers
    /// `stale` (the decider saw another row).
    std::function<bool(const Row& before)> still_as_seen;
    DecisionOutbox outbox;
};

struct DecisionWriteResult
{
    DecisionOutcome outcome = DecisionOutcome::not_found;
    /// The user's record after the decision (before it when nothing changed); null when not found.
    Row user;
    /// With `unchanged`: still_as_seen refused the row.
    bool stale = false;
    /// With a change: the outbox batches written with it, in the order `outbox` gave them.
    std::vector<std::int64_t> outbox_batches;
};

[[nodiscard]] Result<DecisionWriteResult> write_user_decision(const DecisionWrite& decision);

/// A decision on one user's row for one bot (bot_user_access), written as set_bot_user_access writes it,
/// with its log_user row, in one immediate transaction.
struct BotAccessDecision
{
    std::int64_t user = 0;
    std::string bot_key;
    int status = 1;
    int banned = 0;
    std::optional<int> role_override;
    std::string log_action;
    bool mark_registration_read = false;
    /// status, banned and effective role (the override, else the user's role) as the decider saw them.
    std::optional<std::array<int, 3>> seen;
    DecisionOutbox outbox;
};

/// The outcome and, with a change or not, the users row; `stale` as above.
[[nodiscard]] Result<DecisionWriteResult> write_bot_access_decision(const BotAccessDecision& decision);

struct RegistrationRequest
{
    std::int64_t user = 0;
    std::string first_name;
    std::string last_name;
    std::string username;
    std::string text;
    /// The "registration" notice's message.
    std::string notice_message;
};

enum class RequestOutcome
{
    stored,           // pending with the text, the notice written
    already_approved, // nothing written
    banned,           // nothing written
};

/// Inserts the user pending (role 1) or refreshes a known one: non-empty names replace, the text and
/// the request date are written and a removed request is pending again. A banned or approved user is
/// left alone.
[[nodiscard]] Result<RequestOutcome> write_registration_request(const RegistrationRequest& request);

} // namespace qv::storage::bot
