#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bot/runtime/send_failures.h"
#include "bot/runtime/update_context.h"
#include "mtproto/types.h"

namespace qv {
class Clock;
}

// The guards every handler of the bot relies on: the private-chat tests, the firewalls against groups and
// channels, the windows that drop repeated updates, the per-user hit window that throttles button
// presses, and the single-flight claims on a user's deliveries.
namespace qv::bot {

class BotState;

inline constexpr double kDuplicateWindowSec = 10.0;
inline constexpr double kUserActionDebounceSec = 5.0;
/// The most hits a user's window keeps: one more than the editor's highest limit.
inline constexpr std::size_t kMaxKeptHits = 101;

struct ActionGuard
{
    bool active = false;
    double started_at = 0;  // monotonic
    double finished_at = 0; // monotonic; 0 while active
};

using ActionKey = std::tuple<std::int64_t, std::string, std::string>;

/// Keys seen within a window of monotonic time, forgotten oldest first: a sighting costs the same however
/// many keys the window holds (a scan of them all made a busy bot slow down with its own traffic).
template <class Key> class SeenWindow
{
public:
    /// True when `key` was seen less than `window` seconds before `now`; else it is remembered from now.
    bool seen_again(const Key& key, double now, double window)
    {
        while (!m_order.empty() && now - m_order.front()->second > window) {
            m_seen.erase(m_order.front());
            m_order.pop_front();
        }
        const auto [it, fresh] = m_seen.try_emplace(key, now);
        if (fresh)
            m_order.push_back(it);
        return !fresh;
    }

    [[nodiscard]] std::size_t size() const { return m_seen.size(); }

private:
    std::map<Key, double> m_seen;
    std::deque<typename std::map<Key, double>::iterator> m_order; // by the time first seen
};

/// The guards' state for the process (it outlives a stop and start). Thread: the bot loop only.
struct GuardMaps
{
    SeenWindow<std::pair<std::int64_t, std::int64_t>> recent_messages;
    SeenWindow<std::pair<std::int64_t, std::string>> recent_callbacks;
    std::map<std::int64_t, std::deque<double>> user_hits;                    // wall clock, oldest first
    std::map<std::int64_t, double> user_last_seen;                           // wall clock of the last press
    std::map<std::int64_t, double> user_last_activity;                       // wall clock of the last update
    std::map<ActionKey, ActionGuard> user_action_guards;
};

/// Chat id and sender id of an update (0 when absent).
[[nodiscard]] std::int64_t chat_id_of(const mtproto::Update& update);
[[nodiscard]] std::int64_t sender_id_of(const mtproto::Update& update);

/// Both ids present, greater than 0 and equal.
[[nodiscard]] bool is_private_chat_event(const mtproto::Update& update);
[[nodiscard]] bool is_private_chat_id(std::int64_t chat_id);

/// Handlers 1 and 2: nothing for a private chat; else logged (commands and callbacks) and stopped.
[[nodiscard]] Flow drop_non_private_message(const mtproto::Update& update);
[[nodiscard]] Flow drop_non_private_callback(const mtproto::Update& update);

/// Records the sender's last activity (any update); the housekeeping expires a user's state by it.
void note_user_activity(BotState& state, Clock& clock, const mtproto::Update& update);

/// True for the second and later sighting of one private message, or callback query, within 10 s.
[[nodiscard]] bool
private_message_already_handled(BotState& state, Clock& clock, const mtproto::Update& update);
[[nodiscard]] bool callback_already_handled(BotState& state, Clock& clock, const mtproto::Update& update);

/// Counts one press; true when the user has pressed more than `user_max_hits` times within
/// `user_window_seconds` (defaults 10 and 30 s). The window keeps limit + 1 hits, at most 101.
[[nodiscard]] bool too_fast(BotState& state, Clock& clock, std::int64_t user_id);

/// The claim's key, or none when refused (bad key, active, or ended less than 5 s ago).
[[nodiscard]] std::optional<ActionKey> claim_user_action(
    BotState& state, Clock& clock, std::int64_t user_id, std::string_view action, std::string_view target);
void finish_user_action(BotState& state, Clock& clock, const std::optional<ActionKey>& key);

/// "<channel>:<message>", the channel id in its canonical form when `normalize` gives one.
[[nodiscard]] std::string
delivery_action_target(std::string_view message_id,
                       std::string_view channel_id,
                       const std::function<std::optional<std::string>(std::string_view)>& normalize = {});

/// Sends a notice to a private chat (the basic sends provide it).
using NoticeSender = std::function<boost::asio::awaitable<void>(std::int64_t chat_id, std::string text)>;
/// Answers a callback query (the client's answer_callback).
using CallbackAnswerer =
    std::function<boost::asio::awaitable<void>(std::int64_t query_id, std::string text, bool alert)>;

/// Answers a callback query, without an alert, with "<label> già in corso o appena completata."; a failure
/// to answer is ignored.
boost::asio::awaitable<void> answer_action_in_progress(const mtproto::CallbackQuery& query,
                                                       const CallbackAnswerer& answer,
                                                       std::string label = "Operazione");

/// A callback query that has been answered already: answering it again sends an alert's text as a notice
/// in the sender's chat and does nothing else.
class AnsweredCallbackProxy
{
public:
    AnsweredCallbackProxy(const mtproto::CallbackQuery& query, NoticeSender notice);

    [[nodiscard]] const mtproto::CallbackQuery& query() const { return m_query; }

    boost::asio::awaitable<void> answer(std::string text, bool alert = false);

private:
    mtproto::CallbackQuery m_query;
    NoticeSender m_notice;
};

/// A text as its first 180 characters.
[[nodiscard]] std::string send_failure_reason(std::string_view text);

} // namespace qv::bot
