#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

// The payloads of "/start <payload>": a content card by reference (lib_), a catalogue folder (qvc_), a
// catalogue file (qvf_) and a direct file link (f_<message>_<channel>). Files go through the same live
// re-check and single-flight delivery as the file buttons.
namespace qv::bot {

struct BotConfigView;
struct Conversation;

/// True when the text was one of the forms and has been answered; false lets the dispatch go on (which
/// then gives no answer).
boost::asio::awaitable<bool> handle_start_deep_link(
    Conversation& c, std::int64_t chat_id, std::int64_t user_id, const BotConfigView& cfg, std::string text);

} // namespace qv::bot
