#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

/// A Telegram channel (or supergroup) id in its bare, positive form.
/// External forms: bare text "1234567890" and the peer form "-1001234567890".
struct ChannelId
{
    std::int64_t value = 0;
    auto operator<=>(const ChannelId&) const = default;
};

/// A message id inside one chat.
struct MessageId
{
    std::int64_t value = 0;
    auto operator<=>(const MessageId&) const = default;
};

/// A Telegram user (or bot) id.
struct UserId
{
    std::int64_t value = 0;
    auto operator<=>(const UserId&) const = default;
};

/// A folder of the index: ten decimal digits, the root is "0000000000".
struct FolderId
{
    std::string value;
    auto operator<=>(const FolderId&) const = default;

    [[nodiscard]] bool is_root() const { return value == "0000000000"; }

    [[nodiscard]] static FolderId root() { return FolderId{"0000000000"}; }
};

/// A bot identity: the token signature (12 hex digits), never the token.
struct BotIdentityId
{
    std::string value;
    auto operator<=>(const BotIdentityId&) const = default;
};

// ---- the one parser and formatter of each external form ----

/// Accepts the bare form and the "-100" peer form; anything else (empty, signs, junk, zero) is nullopt.
[[nodiscard]] std::optional<ChannelId> parse_channel_id(std::string_view text);
[[nodiscard]] std::string format_channel_id(ChannelId id);      // "1234567890"
[[nodiscard]] std::string format_channel_peer_id(ChannelId id); // "-1001234567890"
[[nodiscard]] std::int64_t channel_peer_value(ChannelId id);    // -1001234567890
/// The one place that knows the "-100" prefix of peer ids.
[[nodiscard]] std::optional<ChannelId> channel_id_from_peer(std::int64_t peer_id);

/// Decimal, positive.
[[nodiscard]] std::optional<MessageId> parse_message_id(std::string_view text);
[[nodiscard]] std::string format_message_id(MessageId id);

[[nodiscard]] std::optional<UserId> parse_user_id(std::string_view text);
[[nodiscard]] std::string format_user_id(UserId id);

/// Exactly ten lower-case hexadecimal digits (new folders take them from a random UUID).
[[nodiscard]] std::optional<FolderId> parse_folder_id(std::string_view text);
[[nodiscard]] const std::string& format_folder_id(const FolderId& id);

/// Decimal text to int64 with no sign other than a leading '-', no blanks, no overflow.
[[nodiscard]] std::optional<std::int64_t> parse_int64(std::string_view text);

} // namespace qv

template <> struct std::hash<qv::ChannelId>
{
    std::size_t operator()(const qv::ChannelId& id) const noexcept
    {
        return std::hash<std::int64_t>{}(id.value);
    }
};

template <> struct std::hash<qv::MessageId>
{
    std::size_t operator()(const qv::MessageId& id) const noexcept
    {
        return std::hash<std::int64_t>{}(id.value);
    }
};

template <> struct std::hash<qv::FolderId>
{
    std::size_t operator()(const qv::FolderId& id) const noexcept
    {
        return std::hash<std::string>{}(id.value);
    }
};
