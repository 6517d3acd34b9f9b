#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::crypto {
class Fernet;
}

// The user account's string-session file `<normalised phone>.session` as the login worker finds it,
// and the wipe of the saved login.
namespace qv::identities {

/// Where the file may live and how it is sealed. Injected so tests choose folders and keys.
struct SessionFileRules
{
    /// Base folders in order of preference; blank ones are skipped and a leading `~` is expanded.
    std::vector<std::string> bases;
    /// The setting ENABLE_DB_ENCRYPTION as it is now.
    std::function<bool()> encryption_enabled;
    /// The identifier cipher as it is now; null when there is none.
    std::function<std::shared_ptr<const crypto::Fernet>()> cipher;
};

/// QUIVERLY_DATA_DIR, QUIVERLY_ROOT, the import-time ROOT_DIR and the working directory as they are now;
/// encryption and the cipher from the settings at each use.
[[nodiscard]] SessionFileRules default_session_file_rules();

/// Absolute `<base>/<normalised phone>.session` for every non-blank base, duplicates dropped;
/// empty for an empty phone.
[[nodiscard]] std::vector<std::filesystem::path>
session_file_candidates(std::string_view phone, const std::vector<std::string>& bases);
/// The first candidate that exists, else the first candidate; none for an empty phone.
[[nodiscard]] std::optional<std::filesystem::path> session_file_path(std::string_view phone,
                                                                     const SessionFileRules& rules);

/// The stored string session, trimmed and decrypted. A file the cipher cannot open is deleted and gives
/// none; with encryption on but no cipher, the text is returned as stored.
[[nodiscard]] std::optional<std::string> load_session_from_file(std::string_view phone,
                                                                const SessionFileRules& rules);
/// Writes `<file>.tmp` (mode 0600; a Fernet token when a cipher exists) and renames it over the file.
/// False on failure, with the previous file untouched and the temporary file removed.
bool save_session_to_file(std::string_view phone, std::string_view session, const SessionFileRules& rules);
/// Deletes the phone's session file when there is one; false only when a delete failed.
bool delete_session_file(std::string_view phone, const SessionFileRules& rules);

/// Empties telegram_sessions of the index database at `index_db`, then deletes the phone's session file
/// (when a phone is given). Each step logs its own failure and the next step still runs.
void clear_all_session_data(std::string_view phone,
                            const SessionFileRules& rules,
                            const std::filesystem::path& index_db);

} // namespace qv::identities
