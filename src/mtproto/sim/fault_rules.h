#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "mtproto/sim/faults.h"
#include "mtproto/sim/store.h"

// Faults kept in the store's fault_rules table, so that qv-tgsim can make a running product (another
// process on the same store) meet a flood wait or a dropped connection. A rule is the fault model's own
// Match and Action written as JSON field by field, so every kind of Action round-trips without a case of
// its own; only the text form people type names the kinds.
namespace mtproto::sim {

/// The text form of an action, KIND[:ARG...]: "rpc:500:RPC_CALL_FAIL", "flood:30", "file_migrate:4",
/// "delay:2000" (ms), "stall", "disconnect", "transport:-1", "no_message", "short_read:1024",
/// "cdn_redirect", "lose_part:3", "session_locked:500" (ms), "landed_then:ACTION".
/// An unknown kind or a bad argument is an invalid_argument error that lists the forms.
[[nodiscard]] qv::Result<Action> parse_action(std::string_view text);
/// The text form back; floods and migrations by their short names.
[[nodiscard]] std::string action_text(const Action& action);

[[nodiscard]] nlohmann::json action_json(const Action& action);
[[nodiscard]] qv::Result<Action> action_from_json(const nlohmann::json& value);
/// Account, method, peer and times (skip and probability stay with in-process rules).
[[nodiscard]] nlohmann::json match_json(const Match& match);
[[nodiscard]] qv::Result<Match> match_from_json(const nlohmann::json& value);

/// "" (any), "+phone", "@username", "user:<id>", "bots" or "users".
[[nodiscard]] bool valid_match_account(std::string_view account);

struct StoredFault
{
    std::int64_t id = 0;
    Match match;
    Action action;
    int hits = 0;
};

// Inside the caller's transaction on the store's connection.
std::int64_t insert_stored_fault(Db& db, const Match& match, const Action& action);
/// In the order they were added; a row that does not read back is skipped.
[[nodiscard]] std::vector<StoredFault> read_stored_faults(Db& db);
/// Returns the number removed.
int delete_stored_faults(Db& db);
/// The first stored rule that matches the call and is not used up, with its hit counted.
[[nodiscard]] std::optional<Action> take_stored_fault(Db& db, const CallContext& call);
/// Whether the table holds a rule that can still hit.
[[nodiscard]] bool has_live_stored_fault(Db& db);

} // namespace mtproto::sim
