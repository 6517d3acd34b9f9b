/*
 * Converts Telegram and folder ids between text and their typed forms. The numeric parsers share
 * parse_int64 for syntax and then apply their own range, so bad input yields nullopt. Channel ids
 * also have a negative peer form, computed from one offset in both directions.
 */
#include "base/ids.h"

#include <charconv>

namespace qv {

namespace {
constexpr std::int64_t kPeerOffset = 1000000000000; // peer id = -(1e12 + channel id)
} // namespace

std::optional<std::int64_t> parse_int64(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::int64_t out = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (*first == '+')
        return std::nullopt;
    // from_chars skips no blanks and reports overflow through ec. Comparing ptr with last rejects
    // trailing characters, so "12a" fails instead of giving 12.
    auto [ptr, ec] = std::from_chars(first, last, out);
    if (ec != std::errc{} || ptr != last)
        return std::nullopt;
    return out;
}

std::optional<ChannelId> channel_id_from_peer(std::int64_t peer_id)
{
    // The limit itself is refused, as it would give channel id 0. For -1001234567890 the result is
    // 1234567890.
    if (peer_id >= -kPeerOffset)
        return std::nullopt;
    return ChannelId{-peer_id - kPeerOffset};
}

std::optional<ChannelId> parse_channel_id(std::string_view text)
{
    auto number = parse_int64(text);
    if (!number)
        return std::nullopt;
    if (*number > 0)
        return ChannelId{*number};
    // The prefix alone is not enough: "-100" passes this test but is turned down by the range
    // check in channel_id_from_peer.
    if (text.starts_with("-100"))
        return channel_id_from_peer(*number);
    return std::nullopt;
}

std::string format_channel_id(ChannelId id)
{
    return std::to_string(id.value);
}

std::string format_channel_peer_id(ChannelId id)
{
    return std::to_string(channel_peer_value(id));
}

std::int64_t channel_peer_value(ChannelId id)
{
    return -(kPeerOffset + id.value);
}

std::optional<MessageId> parse_message_id(std::string_view text)
{
    auto number = parse_int64(text);
    if (!number || *number <= 0)
        return std::nullopt;
    return MessageId{*number};
}

std::string format_message_id(MessageId id)
{
    return std::to_string(id.value);
}

std::optional<UserId> parse_user_id(std::string_view text)
{
    auto number = parse_int64(text);
    if (!number || *number <= 0)
        return std::nullopt;
    return UserId{*number};
}

std::string format_user_id(UserId id)
{
    return std::to_string(id.value);
}

// Upper-case digits are refused rather than converted, so ids can be compared as plain strings.
std::optional<FolderId> parse_folder_id(std::string_view text)
{
    if (text.size() != 10)
        return std::nullopt;
    for (char c : text)
        if ((c < '0' || c > '9') && (c < 'a' || c > 'f'))
            return std::nullopt;
    return FolderId{std::string(text)};
}

const std::string& format_folder_id(const FolderId& id)
{
    return id.value;
}

} // namespace qv
