#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "storage/sessions/telegram_sessions.h"

// Where the login keeps the account's "<normalised phone>.session" and how it wipes the saved login. The
// file itself goes through the one session-file store of storage/sessions.
namespace qv::identities {

/// QUIVERLY_DATA_DIR, QUIVERLY_ROOT, the import-time ROOT_DIR and the working directory as they are now
/// (blank ones skipped, a leading `~` expanded, repeats dropped).
[[nodiscard]] std::vector<std::filesystem::path> account_session_folders();

/// The login's store: those folders, sealed with the identifier cipher of the settings at each use.
[[nodiscard]] storage::sessions::SessionFileStore account_session_files();

/// Empties telegram_sessions of the index database at `index_db`, then deletes the phone's session file
/// (when a phone is given). Each step logs its own failure and the next step still runs.
void clear_all_session_data(std::string_view phone,
                            storage::sessions::SessionFileStore& files,
                            const std::filesystem::path& index_db);

} // namespace qv::identities
