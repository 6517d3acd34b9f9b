/*
 * Decides whether an incoming update may go on to its handlers, and records what those decisions
 * need. The firewalls compare chat and sender ids and answer with a Flow; the duplicate windows,
 * hit windows and action claims live in the GuardMaps of BotState, changed here without a lock, so
 * the calls belong on the bot loop. Duplicates and claims are timed on the monotonic clock, while
 * activity and presses carry wall time. A key returned by claim_user_action blocks its action
 * until that key goes to finish_user_action, so a caller must finish it on failure paths too.
 */
#include "bot/runtime/update_guards.h"

#include <chrono>

#include "base/clock.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/runtime/bot_state.h"

namespace qv::bot {
namespace {

// Steady-clock seconds, comparable only with other values of mono(): the epoch is arbitrary, so
// mixing them with wall() gives meaningless differences.
double mono(Clock& clock)
{
    return std::chrono::duration<double>(clock.steady_now().time_since_epoch()).count();
}

double wall(Clock& clock)
{
    return std::chrono::duration<double>(clock.system_now().time_since_epoch()).count();
}

// A callback query yields an empty text rather than an error.
std::string text_of(const mtproto::Update& update)
{
    if (const auto* message = std::get_if<mtproto::NewMessage>(&update))
        return message->message.text.text;
    return {};
}

// The callback data as UTF-8 text, bytes that do not decode dropped.
std::string data_of(const mtproto::CallbackQuery& query)
{
    const std::string raw(query.data.begin(), query.data.end());
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        const auto lead = static_cast<unsigned char>(raw[i]);
        // The top bits of the lead byte give the sequence length: 0xC3 >> 5 is 0x6, so two bytes.
        // A stray continuation byte matches no case and gets 0.
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        // The bounds test rejects a sequence cut off at the end of the data. A refused sequence
        // loses its lead byte only, and the scan resumes at the next byte, so a valid character
        // right after it survives.
        if (length != 0 && i + length <= raw.size() &&
            text::is_valid_utf8(std::string_view(raw).substr(i, length))) {
            out.append(raw, i, length);
            i += length;
        } else {
            ++i;
        }
    }
    return out;
}

} // namespace

std::int64_t chat_id_of(const mtproto::Update& update)
{
    if (const auto* message = std::get_if<mtproto::NewMessage>(&update))
        return message->message.chat;
    // std::get throws std::bad_variant_access if the update holds neither a message nor a callback
    // query.
    return std::get<mtproto::CallbackQuery>(update).chat;
}

std::int64_t sender_id_of(const mtproto::Update& update)
{
    // The id on the message wins; 0 there means absent, and the id of the sender object is used
    // instead.
    if (const auto* message = std::get_if<mtproto::NewMessage>(&update))
        return message->message.sender != 0 ? message->message.sender : message->sender.id;
    return std::get<mtproto::CallbackQuery>(update).sender.id;
}

// A private chat has its user's positive id; groups and channels have negative ones, and 0 means
// no id.
bool is_private_chat_id(std::int64_t chat_id)
{
    return chat_id > 0;
}

bool is_private_chat_event(const mtproto::Update& update)
{
    const auto chat = chat_id_of(update);
    const auto sender = sender_id_of(update);
    // Chat 42 with sender 42 passes; chat -100123 with sender 42 does not, nor does chat 42 with
    // sender 7.
    return chat > 0 && sender > 0 && chat == sender;
}

Flow drop_non_private_message(const mtproto::Update& update)
{
    if (is_private_chat_event(update))
        return Flow::next;
    // The update must be stopped even if building the log line throws. Only texts that start with
    // a slash are logged, which keeps ordinary group talk out of the log.
    try {
        const auto text = text_of(update);
        if (text::trim_ascii(text).starts_with('/'))
            log::get("bot.core")
                ->warn("core.firewall: comando canale/gruppo bloccato chat_id={} sender_id={} text={}",
                       chat_id_of(update),
                       sender_id_of(update),
                       text::first_code_points(text, 48));
    } catch (const std::exception&) { // the log line only
    }
    return Flow::stop;
}

Flow drop_non_private_callback(const mtproto::Update& update)
{
    if (is_private_chat_event(update))
        return Flow::next;
    // The std::get sits inside the try as well: a message handed to this callback guard is still
    // stopped, just without a log line.
    try {
        const auto& query = std::get<mtproto::CallbackQuery>(update);
        log::get("bot.core")
            ->warn("core.firewall: callback canale/gruppo bloccata chat_id={} sender_id={} data={}",
                   query.chat,
                   query.sender.id,
                   text::first_code_points(data_of(query), 48));
    } catch (const std::exception&) { // the log line only
    }
    return Flow::stop;
}

void note_user_activity(BotState& state, Clock& clock, const mtproto::Update& update)
{
    if (const auto sender = sender_id_of(update); sender > 0)
        state.guards().user_last_activity[sender] = wall(clock);
}

bool private_message_already_handled(BotState& state, Clock& clock, const mtproto::Update& update)
{
    const auto* message = std::get_if<mtproto::NewMessage>(&update);
    if (message == nullptr)
        return false;
    const auto user = sender_id_of(update);
    const auto id = message->message.id;
    // Absent ids would give unrelated messages the same key and drop them as repeats, so such a
    // message counts as new.
    if (user <= 0 || id <= 0)
        return false;
    // Asking also records the sighting, so ask once per update. A repeat does not renew the time:
    // first seen at 100 s, a copy at 104 s is dropped, and one at 111 s is new again.
    return state.guards().recent_messages.seen_again({user, id}, mono(clock), kDuplicateWindowSec);
}

bool callback_already_handled(BotState& state, Clock& clock, const mtproto::Update& update)
{
    const auto* query = std::get_if<mtproto::CallbackQuery>(&update);
    if (query == nullptr)
        return false;
    const auto user = query->sender.id;
    // Without a query id the key is built from chat, message and data, such as "42:7:sa:3"; two
    // presses of the same button within the window then count as one.
    const std::string key =
        query->query_id != 0
            ? std::to_string(query->query_id)
            : std::to_string(query->chat) + ":" + std::to_string(query->message_id) + ":" + data_of(*query);
    if (user <= 0 || key.empty())
        return false;
    return state.guards().recent_callbacks.seen_again({user, key}, mono(clock), kDuplicateWindowSec);
}

bool too_fast(BotState& state, Clock& clock, std::int64_t user_id)
{
    const auto view = state.config();
    const double window =
        view->user_window_seconds > 0 ? static_cast<double>(view->user_window_seconds) : 30.0;
    const std::int64_t limit = view->user_max_hits > 0 ? view->user_max_hits : 10;
    // One hit more than the limit is what trips the window, so it keeps limit + 1 of them.
    const auto kept = std::min<std::size_t>(static_cast<std::size_t>(limit) + 1, kMaxKeptHits);
    // The press is recorded before the verdict, so refused presses count too and a user who keeps
    // pressing stays throttled.
    const double now = wall(clock);
    auto& guards = state.guards();
    guards.user_last_seen[user_id] = now;
    auto& hits = guards.user_hits[user_id];
    hits.push_back(now);
    while (hits.size() > kept)
        hits.pop_front();
    while (!hits.empty() && now - hits.front() > window)
        hits.pop_front();
    // With a limit of 10 and a window of 30 s, the tenth press within 30 s passes and the eleventh
    // returns true.
    return static_cast<std::int64_t>(hits.size()) > limit;
}

std::optional<ActionKey> claim_user_action(
    BotState& state, Clock& clock, std::int64_t user_id, std::string_view action, std::string_view target)
{
    ActionKey key{user_id, std::string(text::trim_ascii(action)), std::string(text::trim_ascii(target))};
    if (user_id <= 0 || std::get<1>(key).empty() || std::get<2>(key).empty())
        return std::nullopt;
    const double now = mono(clock);
    auto& guards = state.guards().user_action_guards;
    if (const auto it = guards.find(key); it != guards.end()) {
        if (it->second.active)
            return std::nullopt;
        // An action finished at 100 s is refused at 103 s and accepted from 105 s on.
        if (now - it->second.finished_at < kUserActionDebounceSec)
            return std::nullopt;
    }
    // There is no suspension between the lookup and this write, so two coroutines on the loop
    // cannot both claim one key.
    guards[key] = ActionGuard{true, now, 0};
    return key;
}

void finish_user_action(BotState& state, Clock& clock, const std::optional<ActionKey>& key)
{
    // A refused claim has no key, so its result can be passed here unchecked without releasing
    // somebody else's claim.
    if (!key)
        return;
    auto& guards = state.guards().user_action_guards;
    if (const auto it = guards.find(*key); it != guards.end()) {
        it->second.active = false;
        it->second.finished_at = mono(clock);
    }
}

std::string
delivery_action_target(std::string_view message_id,
                       std::string_view channel_id,
                       const std::function<std::optional<std::string>(std::string_view)>& normalize)
{
    std::string channel(text::trim_ascii(channel_id));
    if (normalize) {
        try {
            // The callback receives the id untrimmed. If it gives nothing, gives an empty id or
            // throws, the trimmed id stays: " -100123 " with message "7" becomes "-100123:7".
            if (auto canonical = normalize(channel_id); canonical && !canonical->empty())
                channel = *canonical;
        } catch (const std::exception&) { // the id as given
        }
    }
    return channel + ":" + std::string(text::trim_ascii(message_id));
}

// The query is held by reference across the await, so the caller must keep it alive until this
// task ends.
boost::asio::awaitable<void> answer_action_in_progress(const mtproto::CallbackQuery& query,
                                                       const CallbackAnswerer& answer,
                                                       std::string label)
{
    try {
        co_await answer(query.query_id, label + " già in corso o appena completata.", false);
    } catch (const std::exception& e) {
        log::get("bot.core")->debug("core: risposta callback fallita: {}", e.what());
    }
}

AnsweredCallbackProxy::AnsweredCallbackProxy(const mtproto::CallbackQuery& query, NoticeSender notice)
    : m_query(query)
    , m_notice(std::move(notice))
{}

boost::asio::awaitable<void> AnsweredCallbackProxy::answer(std::string text, bool alert)
{
    // A plain acknowledgement has nothing left to acknowledge, so only an alert with visible text
    // becomes a message.
    if (!alert || text::trimmed_unicode(text).empty() || !m_notice)
        co_return;
    co_await m_notice(m_query.sender.id, std::move(text));
}

std::string send_failure_reason(std::string_view text)
{
    return text::first_code_points(std::string(text), 180);
}

} // namespace qv::bot
