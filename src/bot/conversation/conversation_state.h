#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bot/conversation/access_prompts.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/command_table.h"
#include "bot/conversation/membership_gate.h"
#include "bot/library/browse.h"

// The conversation's in-memory state for the process (it outlives a stop and start), every map with its
// expiry. Thread: the bot loop only, except the command table source (any thread, its own lock).
namespace qv::bot {

/// Delete buttons live 7200 s.
inline constexpr double kCleanupLifetimeSec = 7200.0;

struct CleanupRecord
{
    std::vector<std::int32_t> ids;
    double ts = 0; // monotonic
};

/// A user's search: the folder searched and its results (none while the prompt waits for the words).
struct SearchRecord
{
    std::string folder_id;
    std::vector<library::SearchResult> results;
};

struct ConversationState
{
    explicit ConversationState(std::function<std::filesystem::path()> commands_path);

    CallbackKeyMaps keys;
    /// Control message id → the messages its delete button removes (itself included).
    std::map<std::int32_t, CleanupRecord> cleanup;
    /// User → ids of the continue-watching preview cards on screen.
    std::map<std::int64_t, std::vector<std::int32_t>> continue_previews;
    /// User → the folder the reply keyboard's browse and search start from ("monitored" when absent).
    std::map<std::int64_t, std::string> reply_navigation;
    /// User → the search prompt waiting for his words; with it, the user's next text is the query.
    std::map<std::int64_t, std::int32_t> search_prompts;
    /// User → his current search (entered together with the prompt, left together with it).
    std::map<std::int64_t, SearchRecord> search_results;
    /// User → the results message last shown.
    std::map<std::int64_t, std::vector<std::int32_t>> search_result_messages;
    MembershipCaches membership;
    CommandTableSource commands;
    AccessPrompts access;
    HelpPrompts help;

    /// The passes of the housekeeping: every record past its lifetime.
    void prune(double monotonic_now);
    /// A user's state once he has been idle long enough.
    void forget_user(std::int64_t user_id);
    /// The user's search prompt and results (an hour after his last press, or when he browses elsewhere).
    void forget_search(std::int64_t user_id);
};

} // namespace qv::bot
