#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/sqlite/connection.h"

// Whether a Telegram user may receive a library's files: the TV-app panel's users, bans and channel
// permissions in database.db decide; without those tables the panel is not in use and everyone may.
// Thread: any but the GUI's and a loop's (reads database.db).
namespace qv::storage::index {

struct AccessVerdict
{
    bool allowed = false;
    std::string reason;

    bool operator==(const AccessVerdict&) const = default;
};

/// `allow_bot_fallback` lets a Telegram user the TV panel does not know through on the library bot's own
/// registration; a TV-app user is still judged by the panel's channel permissions, so a revoked
/// permission holds. `library_id` is the caller's bookkeeping only.
[[nodiscard]] Result<AccessVerdict> user_has_media_library_access(const std::filesystem::path& db,
                                                                  std::int64_t telegram_user_id,
                                                                  std::int64_t library_id,
                                                                  const std::vector<std::string>& channel_ids,
                                                                  int role = 1,
                                                                  bool allow_bot_fallback = false);
/// The same on a connection to the index the caller holds (a kept one, for a check made per delivery).
[[nodiscard]] Result<AccessVerdict> user_has_media_library_access(sqlite::Database& db,
                                                                  std::int64_t telegram_user_id,
                                                                  const std::vector<std::string>& channel_ids,
                                                                  int role = 1);

} // namespace qv::storage::index
