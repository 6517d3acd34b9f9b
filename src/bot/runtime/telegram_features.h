#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async_primitives.h"
#include "mtproto/types.h"

namespace botapi {
class Client;
}

namespace qv {
class Clock;
}

// The two Bot API features the bot uses where Telegram offers them: message drafts while a reply is
// prepared, and rich HTML cards. A failed call means "not shown"; a method Telegram does not have is not
// tried again for an hour. Only cancellation reaches the caller.
namespace qv::bot {

/// Monotonic seconds until which a feature is left alone (0: try it).
struct FeatureMarks
{
    double drafts_unsupported_until = 0;
    double rich_unsupported_until = 0;
};

inline constexpr double kUnsupportedFor = 3600.0;
inline constexpr double kDraftInterval = 0.8;

/// A sent rich card: a media message to the views (replaced, never edited).
struct RichMessageResult
{
    std::int64_t id = 0;
    bool media = true;
};

/// The Bot API's reply_markup of an inline keyboard; none when no button survives (a button needs a
/// label and one of callback data of 1 to 64 bytes, a URL or a text to copy).
[[nodiscard]] std::optional<nlohmann::json> inline_keyboard_payload(const mtproto::InlineKeyboard& keyboard);
/// "danger", "success", "primary" or none, from a button's label and callback data.
[[nodiscard]] std::optional<std::string> button_style(std::string_view label, std::string_view data);

/// Thread: the bot loop's executor; the requests run on the client's runner (the bot's HTTP share).
class TelegramFeatures
{
public:
    TelegramFeatures(botapi::Client& client, Clock& clock, FeatureMarks& marks);

    /// POST /bot<token>/<method>: the answer's JSON object, or an empty one on any failure (logged at
    /// debug level). Cancellation of the caller passes.
    boost::asio::awaitable<nlohmann::json>
    call(std::string token, std::string method, nlohmann::json body, double timeout_seconds);

    /// None: the caller sends its ordinary card.
    boost::asio::awaitable<std::optional<RichMessageResult>> send_rich_message(
        std::string token, std::int64_t chat_id, std::string html, mtproto::InlineKeyboard buttons);

    [[nodiscard]] double now() const;

    [[nodiscard]] FeatureMarks& marks() { return m_marks; }

private:
    botapi::Client& m_client;
    Clock& m_clock;
    FeatureMarks& m_marks;
};

/// One ephemeral draft in one chat, for one request.
class StreamingDraft
{
public:
    /// The id is drawn from the system's secure random source (1 to 2147483647).
    StreamingDraft(TelegramFeatures& features, std::string bot_token, std::int64_t chat_id);

    /// True when the draft now shows the text (or showed it already).
    boost::asio::awaitable<bool> update(std::string text, bool force);
    /// Clears a draft that was shown; nothing otherwise.
    boost::asio::awaitable<void> clear();

    [[nodiscard]] std::int64_t draft_id() const { return m_draft_id; }

    [[nodiscard]] std::optional<bool> supported() const { return m_supported; }

private:
    TelegramFeatures& m_features;
    std::string m_token;
    std::int64_t m_chat_id;
    std::int64_t m_draft_id;
    std::optional<bool> m_supported;
    std::string m_last_text;
    double m_last_update = 0;
};

/// The text a draft shows while a request is processed.
/// Thread: the bot loop's executor.
class OperationProgress
{
public:
    using Step = std::pair<std::string, std::string>; // icon, label

    /// A non-empty title replaces the title; given steps replace the steps (an empty list clears them).
    void set(std::optional<std::string> title, std::optional<std::vector<Step>> steps);
    /// "⏳ <title>", then "<icon> <label>" per step.
    [[nodiscard]] std::string render() const;

    /// Raised at each change; the draft's updater waits on it and clears it.
    [[nodiscard]] AsyncEvent& changed() { return m_changed; }

private:
    std::string m_title;
    std::vector<Step> m_steps;
    AsyncEvent m_changed;
};

} // namespace qv::bot
