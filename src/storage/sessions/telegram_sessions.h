#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/fernet.h"
#include "base/result.h"

// The user account's saved login: the credentials row in telegram_sessions of database.db and the client's
// session string in "<phone>.session", both as Fernet tokens when the identifier cipher is on. Every file
// holding them is owner-only (0600); a folder made for them is owner-only (0700), one that was there is
// left as it is.
namespace qv::storage::sessions {

inline constexpr std::string_view kSessionFileSuffix = ".session";

struct SavedLogin
{
    std::string phone;
    std::int64_t api_id = 0;
    std::string api_hash;

    bool operator==(const SavedLogin&) const = default;
};

/// The three columns of a credentials row as stored: Fernet tokens when the cipher was on when it was written.
struct StoredLoginTexts
{
    std::string phone;
    std::string api_id;
    std::string api_hash;
};

/// The credentials table. One row per account (phone numbers compared in their normalised form).
class TelegramSessionStore final
{
public:
    TelegramSessionStore(std::filesystem::path db_path, std::shared_ptr<const crypto::Fernet> cipher);
    /// get_db_name() and the identifier cipher of the settings.
    [[nodiscard]] static TelegramSessionStore current();

    /// Replaces the account's row (any earlier row of the same number, whatever its stored form) and commits.
    [[nodiscard]] Result<void>
    save_session(std::string_view phone, std::int64_t api_id, std::string_view api_hash);
    /// The newest row; none when the table is empty or that row cannot be decoded (logged). An index that
    /// cannot be read is logged and reads as none too: read_session tells the two apart.
    [[nodiscard]] std::optional<SavedLogin> load_session();
    /// As load_session, but an index that cannot be opened or read (a full disk, a read-only or moved root,
    /// a damaged file) is an error naming the file and its cause, never a missing login.
    [[nodiscard]] Result<std::optional<SavedLogin>> read_session();
    /// The newest row exactly as stored, for a caller that decrypts it with a key of its own; none when the
    /// table is empty or the database does not exist. A database that cannot be read is an error.
    [[nodiscard]] Result<std::optional<StoredLoginTexts>> load_stored_row();
    /// The row save_session would store for the login: the three texts sealed with the store's cipher.
    [[nodiscard]] Result<StoredLoginTexts>
    sealed_row(std::string_view phone, std::int64_t api_id, std::string_view api_hash) const;
    /// Empties the table and inserts `row` as stored, in one transaction: a failure leaves the old rows.
    [[nodiscard]] Result<void> replace_all_rows(const StoredLoginTexts& row);

private:
    std::filesystem::path m_db_path;
    std::shared_ptr<const crypto::Fernet> m_cipher;
};

/// Folder texts made a candidate list: trimmed, blank ones skipped, a leading `~` expanded, made absolute,
/// repeats dropped, the order kept.
[[nodiscard]] std::vector<std::filesystem::path> session_folder_list(const std::vector<std::string>& folders);

/// Candidate folders of the session files, in order, blanks skipped and repeats dropped: QUIVERLY_DATA_DIR,
/// QUIVERLY_ROOT, the setting ROOT_DIR, the folder of get_db_name() (when it has one), the working directory.
[[nodiscard]] std::vector<std::filesystem::path> session_folders();

/// The file of a phone number in `folder`; none when the number normalises to nothing.
[[nodiscard]] std::optional<std::filesystem::path> session_file_in(const std::filesystem::path& folder,
                                                                   std::string_view phone);

/// The identifier cipher as it is at each use (null: none), so a change of the settings reaches a store
/// that lives long, such as the login's.
using CipherSource = std::function<std::shared_ptr<const crypto::Fernet>()>;

/// The session string files: the one store of "<phone>.session" for every caller. Where the files are
/// looked for and which cipher seals them are the caller's (the login and Part of the saved login use
/// different folder lists).
class SessionFileStore final
{
public:
    /// No folder: no file is ever found or written.
    SessionFileStore() = default;
    SessionFileStore(std::vector<std::filesystem::path> folders,
                     std::shared_ptr<const crypto::Fernet> cipher);
    SessionFileStore(std::vector<std::filesystem::path> folders, CipherSource cipher);
    /// session_folders() and the identifier cipher of the settings.
    [[nodiscard]] static SessionFileStore current();

    /// The first existing candidate file, else the one in the first folder; none without a usable number.
    [[nodiscard]] std::optional<std::filesystem::path> session_path(std::string_view phone) const;

    /// Writes the string (its token when the cipher is on) atomically, mode 0600; the old file stays on
    /// failure.
    [[nodiscard]] Result<void> save_session_to_file(std::string_view phone, std::string_view session);
    /// The session string; none when there is no file or it cannot be decrypted. A file that does not
    /// decrypt is moved aside as "<name>.undecryptable-<stamp>" (never replacing a file), never deleted; a
    /// plain file read while the cipher is on is saved back encrypted.
    [[nodiscard]] std::optional<std::string> load_session_from_file(std::string_view phone);
    /// Deletes the phone's file when there is one (a wipe the user's login asked for); an error only when a
    /// delete failed.
    [[nodiscard]] Result<void> delete_session_file(std::string_view phone);

private:
    [[nodiscard]] std::shared_ptr<const crypto::Fernet> cipher() const;

    std::vector<std::filesystem::path> m_folders;
    CipherSource m_cipher;
};

} // namespace qv::storage::sessions
