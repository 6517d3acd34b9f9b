#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/formats/identifier_crypto.h"

// The one save rule of the identifier encryption settings (the Settings page's Security tab and qvctl
// settings security): a key must be a Fernet key, and while identifiers are stored as Fernet tokens the key
// may not change and the switch may not go off, since nothing converts them and the old key would be lost.
// Blocking (SQLite, files): never on the GUI thread or a loop's thread.
namespace qv::identities {

/// Fernet tokens found among the stored identifiers.
struct EncryptedIdentifiers
{
    std::int64_t file_rows = 0;     // files rows with a token as message, channel or file id
    std::int64_t session_rows = 0;  // telegram_sessions rows with a token in any column
    std::int64_t session_files = 0; // "<phone>.session" files holding a token

    [[nodiscard]] bool any() const { return file_rows > 0 || session_rows > 0 || session_files > 0; }
};

/// Looks in database.db at `db_path` (a missing file holds none) and in the `*.session` files of the
/// folders. A database that cannot be read is an error: then nobody knows whether tokens exist.
[[nodiscard]] Result<EncryptedIdentifiers>
find_encrypted_identifiers(const std::filesystem::path& db_path,
                           const std::vector<std::filesystem::path>& session_folders);

/// The switch and key text the user asks for.
struct SecurityChoice
{
    bool enabled = false;
    std::string key; // trimmed by the rule
};

/// Why the key text is refused (empty key with the switch on, or not a Fernet key); none when its form
/// is acceptable.
[[nodiscard]] std::optional<std::string> security_key_refusal(const SecurityChoice& wanted);

/// Why the change is refused while `found` holds tokens (a different key, or the switch turned off); none
/// when allowed.
[[nodiscard]] std::optional<std::string> security_change_refusal(const storage::EncryptionSettings& stored,
                                                                 const SecurityChoice& wanted,
                                                                 const EncryptedIdentifiers& found);

struct SecuritySaveOutcome
{
    enum class Kind
    {
        saved,
        refused,
        failed, // the census or the write failed
    };
    Kind kind = Kind::failed;
    std::string message;
    nlohmann::json config; // the map that was saved (kind saved)
};

/// Where the rule looks for stored identifiers.
struct IdentifierPlaces
{
    std::filesystem::path db_path;
    std::vector<std::filesystem::path> session_folders;
    /// The product's: get_db_name() and the login's session folders.
    [[nodiscard]] static IdentifierPlaces current();
};

/// Reads the settings afresh, applies the rule and, when allowed, saves ROOT_DIR, ENABLE_DB_ENCRYPTION and
/// ENCRYPTION_KEY_ENC (trimmed). A refusal saves nothing.
[[nodiscard]] SecuritySaveOutcome save_security_settings(const SecurityChoice& wanted,
                                                         const std::filesystem::path& root_dir,
                                                         const IdentifierPlaces& places);

} // namespace qv::identities
