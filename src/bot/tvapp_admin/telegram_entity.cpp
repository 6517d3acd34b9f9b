/*
 * Turns the channel id text into the numeric id used for Telegram, and picks out the messages
 * whose attached file carries a backup name.
 */
#include "bot/tvapp_admin/telegram_entity.h"

#include <charconv>

#include "mtproto/types.h"
#include "storage/index/tv_backup_format.h"

namespace qv::bot::tvapp_admin {

namespace {

std::string_view trim(std::string_view text)
{
    // The cast matters: std::isspace is undefined for negative char values, which UTF-8 bytes can
    // be.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0)
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0)
        text.remove_suffix(1);
    return text;
}

std::optional<std::int64_t> number(std::string_view text)
{
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it can't use, so "123abc" is refused by the ptr
    // check; a value beyond 64 bits is refused through ec.
    if (ec != std::errc() || ptr != end || text.empty())
        return std::nullopt;
    return value;
}

} // namespace

Result<std::int64_t> telegram_entity(std::string_view channel_id)
{
    const auto text = trim(channel_id);
    if (text.empty())
        return Error(ErrorCode::invalid_argument, "Canale Telegram non configurato.");
    const bool digits = text.find_first_not_of("0123456789") == std::string_view::npos;
    // A bare id of eight or more digits gets the channel prefix: "1234567890" becomes
    // -1001234567890. Shorter or already signed ids are parsed as they stand.
    const auto value = digits && text.size() >= 8 ? number("-100" + std::string(text)) : number(text);
    if (!value)
        return Error(ErrorCode::invalid_argument, "Id canale non numerico: " + std::string(text));
    return *value;
}

std::optional<BackupFileInfo> message_file_info(const mtproto::Message& message)
{
    BackupFileInfo info;
    if (const auto* doc = message.document()) {
        info.size = doc->size;
        info.file_name = doc->attributes.file_name;
    }
    if (info.file_name.empty() && !message.file_name().empty()) {
        info.file_name = message.file_name();
        // A size of zero or less must not overwrite the one taken from the document.
        if (message.file_size() > 0)
            info.size = message.file_size();
    }
    info.caption = message.text.text;
    // The name alone decides; size and caption are never checked.
    if (!storage::index::tv_admin::is_backup_file_name(info.file_name))
        return std::nullopt;
    return info;
}

} // namespace qv::bot::tvapp_admin
