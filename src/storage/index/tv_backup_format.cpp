/*
 * Reads the identities of a backup from its file name and caption. read_backup_identity asks
 * first_of for one or more keys; that goes through caption_value, which tries "key: value" lines
 * before JSON-style pairs, and an id found nowhere falls back to the name, a new UUID or another
 * id. The name checks share backup_uuid_from_name, so a conforming name has a readable id by
 * definition. The functions keep no state and can be called in any order.
 */
#include "storage/index/tv_backup_format.h"

#include <cctype>

namespace qv::storage::index::tv_admin {

namespace {

constexpr std::string_view kPrefix = "backup_";
constexpr std::string_view kSuffix = ".enc";

// A newline is left out on purpose: line_value uses it as the line separator, and the code that
// may cross lines tests for it separately.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

bool is_id_char(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '-';
}

bool same_letters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (is_blank(text.front()) || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The key must be followed by blanks and then ':' or '=', so key "user" does not match the line
// "user_uuid: x", where '_' comes next. A matching line with an empty value does not end the
// search; a later line may still supply one.
std::optional<std::string> line_value(std::string_view caption, std::string_view key)
{
    std::size_t start = 0;
    while (start <= caption.size()) {
        const auto end = caption.find('\n', start);
        std::string_view line =
            caption.substr(start, end == std::string_view::npos ? caption.npos : end - start);
        std::size_t i = 0;
        while (i < line.size() && is_blank(line[i]))
            ++i;
        if (line.size() - i >= key.size() && same_letters(line.substr(i, key.size()), key)) {
            std::size_t j = i + key.size();
            while (j < line.size() && is_blank(line[j]))
                ++j;
            if (j < line.size() && (line[j] == ':' || line[j] == '=')) {
                const auto value = trim(line.substr(j + 1));
                if (!value.empty())
                    return std::string(value);
            }
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

// Finds the key with its quotes, then expects a colon and a quoted value, with blanks or newlines
// allowed between them. An occurrence followed by a number, by empty quotes or by something else
// is passed over for the next one. The value is copied raw up to the next quote.
std::optional<std::string> json_value(std::string_view caption, std::string_view key)
{
    const std::string quoted = "\"" + std::string(key) + "\"";
    for (auto at = caption.find(quoted); at != std::string_view::npos; at = caption.find(quoted, at + 1)) {
        std::size_t i = at + quoted.size();
        while (i < caption.size() && (is_blank(caption[i]) || caption[i] == '\n'))
            ++i;
        if (i >= caption.size() || caption[i] != ':')
            continue;
        ++i;
        while (i < caption.size() && (is_blank(caption[i]) || caption[i] == '\n'))
            ++i;
        if (i >= caption.size() || caption[i] != '"')
            continue;
        const auto close = caption.find('"', i + 1);
        if (close == std::string_view::npos || close == i + 1)
            continue;
        return std::string(caption.substr(i + 1, close - i - 1));
    }
    return std::nullopt;
}

// The order of the keys decides, not their place in the caption: a later line for the first key
// beats an earlier line for the second.
std::string first_of(std::string_view caption, std::initializer_list<std::string_view> keys)
{
    for (const auto key : keys)
        if (auto value = caption_value(caption, key))
            return *value;
    return {};
}

} // namespace

bool is_backup_file_name(std::string_view file_name)
{
    return file_name.size() >= kSuffix.size() &&
           same_letters(file_name.substr(file_name.size() - kSuffix.size()), kSuffix);
}

std::optional<std::string> backup_uuid_from_name(std::string_view file_name)
{
    // The shortest accepted name has 7 + 12 + 4 = 23 characters. Checking this first also keeps
    // the length computed for the middle part from wrapping below zero.
    if (file_name.size() < kPrefix.size() + 12 + kSuffix.size() || !file_name.starts_with(kPrefix) ||
        !file_name.ends_with(kSuffix))
        return std::nullopt;
    const auto middle = file_name.substr(kPrefix.size(), file_name.size() - kPrefix.size() - kSuffix.size());
    for (const char c : middle)
        if (!is_id_char(c))
            return std::nullopt;
    return std::string(middle);
}

bool is_conforming_backup_name(std::string_view file_name)
{
    if (!backup_uuid_from_name(file_name))
        return false;
    // A hyphen or letter resets the run: "backup_abc123-4567de.enc" has runs of 3 and 4 and
    // passes, while "backup_abc1234567de.enc" reaches 7 and is refused.
    int run = 0;
    for (const char c : file_name) {
        run = std::isdigit(static_cast<unsigned char>(c)) != 0 ? run + 1 : 0;
        if (run >= 7)
            return false;
    }
    return true;
}

std::optional<std::string> caption_value(std::string_view caption, std::string_view key)
{
    // An empty key would match in line_value on a line that merely starts with ':' or '='.
    if (key.empty())
        return std::nullopt;
    if (auto value = line_value(caption, key))
        return value;
    return json_value(caption, key);
}

BackupIdentity read_backup_identity(std::string_view file_name,
                                    std::string_view caption,
                                    const std::function<std::string()>& new_uuid)
{
    BackupIdentity id;
    id.backup_uuid = first_of(caption, {"backup_uuid"});
    // new_uuid is called only when both the caption and the name give no id. A name ending in
    // ".ENC" counts as a backup but yields no id here, because the name parser compares case
    // exactly.
    if (id.backup_uuid.empty())
        id.backup_uuid = backup_uuid_from_name(file_name).value_or(std::string());
    if (id.backup_uuid.empty())
        id.backup_uuid = new_uuid();
    id.user_uuid = first_of(caption, {"user_uuid", "user"});
    // This must follow the backup id, which is complete by now. With an empty caption,
    // "backup_0123456789ab.enc" gives 0123456789ab for both the backup and the user.
    if (id.user_uuid.empty())
        id.user_uuid = id.backup_uuid;
    id.telegram_user_id = first_of(caption, {"telegram_user_id"});
    id.license_id = first_of(caption, {"license_id", "license_hash"});
    id.device_id = first_of(caption, {"device_id", "device_hash"});
    id.username = first_of(caption, {"username"});
    id.phone = first_of(caption, {"phone"});
    return id;
}

} // namespace qv::storage::index::tv_admin
