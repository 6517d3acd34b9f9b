#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/stop_token.h"
#include "identities/bot_promotion.h"

namespace qv {
class Loop;
}

// The check that follows a save of the bot's configuration with required channel membership on: the user's
// own account makes the bot an administrator of every listed channel, so that the bot can tell who joined.
namespace qv::bot::admin {

/// A channel entry as the user typed it, as the promotion resolves it: a public link on t.me becomes
/// "@name"; an invite or private-channel link keeps its form (https:// put in front without a scheme); a
/// positive id of 9 or more digits gets -100 in front; anything else stays.
[[nodiscard]] std::string membership_channel_backend_ref(std::string_view raw);

/// The promotion of the one bot in the channels, on the account's loop (a suite gives a fake).
using PromoteChannels = std::function<mtproto::Task<identities::PromotionResult>(
    std::vector<identities::ChannelRecord> channels, identities::PromotionOptions options)>;

using MembershipProgressFn = std::function<void(int done, int total, const std::string& message)>;

struct MembershipCheckOptions
{
    qv::Clock* clock = nullptr; // null: the system clock
    std::chrono::milliseconds per_channel{60000};
    std::chrono::milliseconds extra{30000};
    StopToken stop;
};

struct MembershipCheckResult
{
    bool ok = false;
    std::string message;
};

/// Steps on the loop: the rows, the promotion with a 200 ms pause between channels, the summary. Past the
/// bound (per channel plus extra, on the clock) or on a stop, the promotion is cancelled and the check
/// finishes false with "Verifica canali interrotta: tempo scaduto".
mtproto::Task<MembershipCheckResult> membership_check_task(PromoteChannels promote,
                                                           std::vector<std::string> channels,
                                                           MembershipProgressFn progress,
                                                           MembershipCheckOptions options);

/// The whole check from a worker thread: refusals without an account, a token or channels, then the task on
/// `loop`, waited for at most the bound plus a margin. Never throws; blocking.
[[nodiscard]] MembershipCheckResult run_membership_check(std::shared_ptr<Loop> loop,
                                                         bool has_client,
                                                         const std::string& bot_token,
                                                         const std::vector<std::string>& channels,
                                                         PromoteChannels promote,
                                                         MembershipProgressFn progress,
                                                         MembershipCheckOptions options = {});

} // namespace qv::bot::admin
