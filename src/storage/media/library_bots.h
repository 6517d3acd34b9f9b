#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "storage/media/media_db.h"
#include "storage/media/media_rows.h"

// The library-bot registry's tables of the media database (`media_library_bots`, `media_library_bot_links`):
// mirroring the configured tokens into it, which bot serves which library, the bots' states and public
// usernames, and the copy of those usernames onto libraries, items and parts. No column and no log line
// holds a token: a bot is its key, its numeric id and a masked hint.
// Thread: any but the GUI's and a loop's; every call opens its own connection and commits once.
namespace qv::storage::media {

/// A configured library-bot token as the registry stores it: never the token itself.
struct LibraryBotToken
{
    std::string bot_key;
    std::string token_id;
    std::string token_hint;
};

/// How long a write waits for the file's lock: the file's own busy retry unless a caller bounds it.
struct LockWait
{
    int attempts = 1;
    int busy_timeout_ms = 0;
};

/// Marks exactly `tokens` configured (inserting the new ones, enabling them, labelling them by their hint
/// when they have no label), every other bot not configured, and enabled bots no longer configured
/// `missing`; one BEGIN IMMEDIATE transaction under the file's busy retry (or `wait`). Links stay as they
/// are.
[[nodiscard]] Result<void> sync_library_bot_tokens(const MediaDb& media,
                                                   const std::vector<LibraryBotToken>& tokens,
                                                   const std::optional<LockWait>& wait = std::nullopt);

/// The distinct channel ids (trimmed, first-seen order) holding the library's items or their parts,
/// without empty ids and the virtual multipart channel.
[[nodiscard]] Result<std::vector<std::string>> library_channel_ids(const MediaDb& media,
                                                                   std::int64_t library_id);

/// A name trimmed, with exactly one leading "@"; a blank name stays empty.
[[nodiscard]] std::string normalize_bot_username(std::string_view name);

/// Every bot row with `library_count` (its enabled links); only configured ones unless asked: configured,
/// enabled first, then by username, label or hint, then hint. No sync: see identities' list_library_bots.
[[nodiscard]] Result<Rows> list_library_bots(const MediaDb& media, bool include_unconfigured = true);
[[nodiscard]] Result<std::optional<nlohmann::ordered_json>> get_library_bot(const MediaDb& media,
                                                                            std::string_view bot_key);

/// The bot's state ("unknown" when empty) and error; username and label only when given; then the
/// username copy when a username was given. An unknown key changes nothing.
[[nodiscard]] Result<void> set_library_bot_runtime_status(const MediaDb& media,
                                                          std::string_view bot_key,
                                                          std::string_view status,
                                                          std::string_view error = {},
                                                          std::string_view username = {},
                                                          std::string_view label = {});

/// primary: the bot becomes the library's only enabled link, its primary link and its responsible bot.
/// Not primary: the bot's link is enabled beside the others (priority 100 when new), the responsible bot
/// and its primary link stay. "Bot non valido" for a blank key, "Bot non trovato nella configurazione" for
/// a key without a row; an unknown library fails on the foreign key and writes nothing. No sync here.
[[nodiscard]] Result<void> assign_library_bot(const MediaDb& media,
                                              std::int64_t library_id,
                                              std::string_view bot_key,
                                              bool primary = true);
/// Disables the link; clears the responsible bot when it is this one. No other bot is promoted.
[[nodiscard]] Result<void>
unassign_library_bot(const MediaDb& media, std::int64_t library_id, std::string_view bot_key);

/// Enabled links of existing libraries (of one when given) with the library's name and type and the bot's
/// hint, label, username, configured, last_status, last_error; by library name (case-blind), primary
/// first, then priority.
[[nodiscard]] Result<Rows> list_library_bot_links(const MediaDb& media,
                                                  std::optional<std::int64_t> library_id = std::nullopt);
/// The link's channel status ("unknown" when empty) and error; a missing link is not created.
[[nodiscard]] Result<void> set_library_bot_channel_status(const MediaDb& media,
                                                          std::int64_t library_id,
                                                          std::string_view bot_key,
                                                          std::string_view status,
                                                          std::string_view error = {});

/// Copies each responsible bot's username onto libraries, items and parts (a part's own key, else its
/// item's, else its library's): a missing key empties it, an unknown username keeps the stored one.
[[nodiscard]] Result<void> sync_library_bot_public_refs(const MediaDb& media);

/// Stores resolved usernames (normalised, non-empty) as username and label in one transaction; states
/// "missing", "error", "unknown" and "configured" become "configured", others stay. The rows updated.
[[nodiscard]] Result<int>
store_library_bot_usernames(const MediaDb& media,
                            const std::vector<std::pair<std::string, std::string>>& key_usernames);

/// The distinct non-empty keys of bots with an enabled link to an enabled library, and the responsible
/// keys of enabled libraries.
[[nodiscard]] Result<std::vector<std::string>> assigned_library_bot_keys(const MediaDb& media);

} // namespace qv::storage::media
