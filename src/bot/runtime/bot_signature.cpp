/*
 * Builds the bot's signature from a username and a label and puts it under outgoing text, cutting
 * the text where a limit would be passed. SignatureIdentity guards the two strings with a mutex
 * and passes them to the free functions, which keep no state. The Markdown send signs first,
 * converts to HTML second, and only then hands the work to the executor.
 */
#include "bot/runtime/bot_signature.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/runtime/markdown_html.h"
#include "mtproto/client.h"
#include "mtproto/text_format.h"

namespace qv::bot {
namespace {

std::string public_link(std::string_view username)
{
    return username.empty() ? std::string()
                            : std::string(kTelegramPublicLinkBase) + "/" + std::string(username);
}

} // namespace

std::string bot_signature_text(std::string_view username, std::string_view label)
{
    // An empty label and the label "Bot" count as the same, so without a username neither gives a
    // signature.
    const std::string shown = label.empty() ? std::string("Bot") : std::string(label);
    if (!username.empty())
        return "🤖 " + shown + ": @" + std::string(username) + "\n🔗 " + public_link(username);
    if (shown != "Bot")
        return "🤖 " + shown;
    return {};
}

std::string
append_signature(std::string_view text, std::string_view signature, std::string_view link, std::size_t limit)
{
    if (signature.empty())
        return std::string(text);
    // The empty test is needed because find reports an empty string at position 0 of any text,
    // which would leave every text unsigned while there is no username.
    if (!link.empty() && text.find(link) != std::string_view::npos)
        return std::string(text);
    const std::string suffix = "\n\n" + std::string(signature);
    std::string body(text);
    const std::size_t suffix_length = text::code_point_count(suffix);
    if (limit > 0 && text::code_point_count(body) + suffix_length > limit) {
        // Signed arithmetic, so a suffix longer than the limit gives a negative number instead of
        // wrapping. The 1 is room for the "…": with limit 1024 and a suffix of 42, keep is 981,
        // and 981 + 1 + 42 = 1024.
        const std::ptrdiff_t keep =
            static_cast<std::ptrdiff_t>(limit) - static_cast<std::ptrdiff_t>(suffix_length) - 1;
        body = keep > 0 ? text::first_code_points(body, static_cast<std::size_t>(keep)) : std::string();
        // Trailing white space goes; the text's start stays as written.
        const auto kept = text::trim_unicode(body);
        // kept is a view into body, so its end minus body's start is a length that still counts
        // the leading white space.
        body = kept.empty()
                   ? std::string()
                   : body.substr(0, static_cast<std::size_t>(kept.data() + kept.size() - body.data()));
        if (!body.empty())
            body += "…";
    }
    if (body.empty())
        return std::string(signature);
    return body + suffix;
}

void SignatureIdentity::set(std::string_view username, std::string_view label)
{
    std::string name(text::trim_unicode(username));
    // Strips repeated signs too: "@@name" is stored as "name".
    while (name.starts_with('@'))
        name.erase(0, 1);
    std::string shown(text::trim_unicode(label));
    const std::lock_guard lock(m_mutex);
    m_username = std::move(name);
    m_label = std::move(shown);
}

std::string SignatureIdentity::username() const
{
    const std::lock_guard lock(m_mutex);
    return m_username;
}

std::string SignatureIdentity::label() const
{
    const std::lock_guard lock(m_mutex);
    return m_label;
}

std::string SignatureIdentity::text() const
{
    const std::lock_guard lock(m_mutex);
    return bot_signature_text(m_username, m_label);
}

std::string SignatureIdentity::append(std::string_view text, std::size_t limit) const
{
    // Both strings are copied under one lock, so the signature and the link come from the same set
    // call; the text work then runs unlocked.
    std::string username, label;
    {
        const std::lock_guard lock(m_mutex);
        username = m_username;
        label = m_label;
    }
    return append_signature(text, bot_signature_text(username, label), public_link(username), limit);
}

std::future<mtproto::Message> send_markdown_as_html(boost::asio::any_io_executor executor,
                                                    std::shared_ptr<mtproto::Client> client,
                                                    const SignatureIdentity& identity,
                                                    std::int64_t user_id,
                                                    std::string_view markdown,
                                                    mtproto::ReplyMarkup buttons)
{
    // Finished before the return, so neither identity nor markdown has to outlive this call. The
    // limit counts the Markdown source, not the HTML tags.
    auto html = markdown_to_html(identity.append(markdown, kTextLimit));
    // A failed send is thrown from the future's get. Waiting for it on the loop's own thread would
    // block the send.
    return boost::asio::co_spawn(
        executor,
        [client = std::move(client), html = std::move(html), user_id, buttons = std::move(buttons)]()
            -> mtproto::Task<mtproto::Message> {
            mtproto::SendOptions options;
            options.buttons = buttons;
            co_return co_await client->send_message(mtproto::PeerRef(static_cast<mtproto::PeerId>(user_id)),
                                                    mtproto::format(html, mtproto::ParseMode::html),
                                                    std::move(options));
        },
        boost::asio::use_future);
}

} // namespace qv::bot
