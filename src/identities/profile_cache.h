#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "identities/channel_cache_db.h"
#include "mtproto/client.h"

// Who the signed-in user is, where they are creator or admin, and which of those channels they chose.
// Every coroutine runs on the user account's loop.
namespace qv::identities {

inline constexpr std::string_view SAVED_MESSAGES_PEER = "me";
inline constexpr std::string_view SAVED_MESSAGES_TITLE = "Messaggi salvati";
inline constexpr std::string_view kChannelLineSeparator = " | ID: ";

/// A connection or authorisation problem of the user account's client; its text is shown to the user.
class ConnectionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct UserProfile
{
    std::string first_name, last_name, phone, username;
    bool is_premium = false;
    std::optional<mtproto::SysTime> premium_since;
    std::optional<std::filesystem::path> profile_image;
};

/// The Saved Messages aliases, trimmed and without regard to case.
[[nodiscard]] bool is_saved_messages_peer(std::string_view value);

using ScanPeer = std::variant<std::string, std::int64_t>;
/// "me" for an alias; "-100<digits>" as that negative number; anything else unchanged.
[[nodiscard]] ScanPeer normalize_scan_peer(std::string_view value);

/// "{title} | ID: {cid}" per entry, joined by line feeds, no trailing one.
[[nodiscard]] std::string format_channel_lines(const std::vector<ChannelEntry>& entries);
/// One line back into (title, id), split at the last separator so a title may contain it; none when the
/// line has no separator or the part after it is not an integer.
[[nodiscard]] std::optional<ChannelEntry> parse_channel_line(std::string_view line);

/// Connects a dropped client; throws ConnectionError without a client or when its session is not authorised.
mtproto::Task<void> ensure_client_connected(mtproto::Client* client);

/// The account's profile (the photo downloaded to `output_image_path` when given); none on any failure.
mtproto::Task<std::optional<UserProfile>>
get_user_info(mtproto::Client& client, std::optional<std::filesystem::path> output_image_path = {});

/// The own user's id, once the client is connected and authorised (throws ConnectionError otherwise).
mtproto::Task<std::int64_t> connected_own_user_id(mtproto::Client& client);
/// ("Messaggi salvati", own_id) first, then the account's cached rows (a row titled like Saved Messages
/// is left out). Empty without a database. Blocking (SQLite): never on the loop.
[[nodiscard]] std::vector<ChannelEntry> channel_entries_of(std::int64_t own_id, ChannelCacheDb* db);
/// ("Messaggi salvati", own id) first, then the account's cached channels (a cached row titled like
/// Saved Messages is left out). Empty without a database.
mtproto::Task<std::vector<ChannelEntry>> get_channel_entries(mtproto::Client& client, ChannelCacheDb* db);
/// get_channel_entries as text lines; `force_refresh` has no effect.
mtproto::Task<std::string>
get_channels_info(mtproto::Client& client, ChannelCacheDb* db, bool force_refresh = false);
mtproto::Task<std::vector<ChannelEntry>> get_cached_channels(mtproto::Client& client, ChannelCacheDb* db);
/// Live from the dialogs: channels and supergroups where the account is creator or admin, by title.
mtproto::Task<std::vector<ChannelEntry>> fetch_admin_channels(mtproto::Client& client,
                                                              bool force_refresh = false);
/// Replaces the account's cached selection; nothing without a database.
mtproto::Task<void>
update_cached_channels(mtproto::Client& client, ChannelCacheDb* db, std::vector<ChannelEntry> selected);

} // namespace qv::identities
