#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "mtproto/types.h"

namespace mtproto {
class Client;
}

// The bot's signature under every text and caption it sends: its name, @username and public link, so a
// forwarded message still tells where it came from.
namespace qv::bot {

/// Telegram's public address of a username: <base>/<username>.
inline constexpr std::string_view kTelegramPublicLinkBase = "https://t.me";
/// Message texts and media captions, in code points.
inline constexpr std::size_t kTextLimit = 4096;
inline constexpr std::size_t kCaptionLimit = 1024;

/// The signature of a username (without "@") and label: "🤖 {label}: @{username}" and "🔗 {link}"; "🤖
/// {label}" alone without a username and with a label other than "Bot"; else empty.
[[nodiscard]] std::string bot_signature_text(std::string_view username, std::string_view label);

/// `text` with `signature` under it after an empty line, within `limit` code points (0: none): a longer
/// text is cut, its end trimmed and closed with "…". A text that already holds `public_link` (when not
/// empty) is returned as it is; an empty text gives the signature alone.
[[nodiscard]] std::string append_signature(std::string_view text,
                                           std::string_view signature,
                                           std::string_view public_link,
                                           std::size_t limit = 0);

/// Who the bot is, set at each sign-in and read by every sender.
/// Thread: any; each write replaces both texts at once.
class SignatureIdentity
{
public:
    /// Username trimmed, without its leading "@"; label trimmed.
    void set(std::string_view username, std::string_view label);
    [[nodiscard]] std::string username() const;
    [[nodiscard]] std::string label() const;
    /// The signature now; empty until a sign-in set it.
    [[nodiscard]] std::string text() const;
    /// append_signature with the identity now.
    [[nodiscard]] std::string append(std::string_view text, std::size_t limit = 0) const;

private:
    mutable std::mutex m_mutex;
    std::string m_username, m_label;
};

/// Signs `markdown` (limit 4096), converts it to HTML and submits its send to `user_id` on `executor` (the
/// bot's loop), straight to the client; returns without waiting. Thread: any.
[[nodiscard]] std::future<mtproto::Message> send_markdown_as_html(boost::asio::any_io_executor executor,
                                                                  std::shared_ptr<mtproto::Client> client,
                                                                  const SignatureIdentity& identity,
                                                                  std::int64_t user_id,
                                                                  std::string_view markdown,
                                                                  mtproto::ReplyMarkup buttons = {});

} // namespace qv::bot
