/*
 * Ages and clears the conversation's in-memory records: prune drops them by time, forget_user and
 * forget_search by user.
 */
#include "bot/conversation/conversation_state.h"

namespace qv::bot {

ConversationState::ConversationState(std::function<std::filesystem::path()> commands_path)
    : commands(std::move(commands_path))
{}

void ConversationState::prune(double monotonic_now)
{
    keys.prune(monotonic_now);
    // A record exactly 7200 s old stays: with ts 100 it survives a pass at 7300 and goes at 7301.
    std::erase_if(cleanup, [monotonic_now](const auto& item) {
        return monotonic_now - item.second.ts > kCleanupLifetimeSec;
    });
    membership.prune(monotonic_now);
}

void ConversationState::forget_user(std::int64_t user_id)
{
    continue_previews.erase(user_id);
    reply_navigation.erase(user_id);
    membership.forget_user(user_id);
    access.forget(user_id);
    help.forget(user_id);
    // Covers the prompt and the results; the shown result messages are a separate map, erased
    // next.
    forget_search(user_id);
    search_result_messages.erase(user_id);
}

void ConversationState::forget_search(std::int64_t user_id)
{
    search_prompts.erase(user_id);
    search_results.erase(user_id);
}

} // namespace qv::bot
