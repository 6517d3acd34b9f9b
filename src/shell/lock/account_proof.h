#pragma once

#include <filesystem>
#include <vector>

#include "base/result.h"

class QWidget;

/// The lock's ways past a forgotten password. Thread: the GUI thread only.
namespace qv::shell {

class LockContext;

/// The Telegram proof of the stored account: phone, key, API credentials compared with the saved login,
/// then a fresh login on a temporary session (code and two-step password) that is logged out at once. The
/// saved login row and "<phone>.session" are never touched; the proof's worker is stopped on every path.
/// Every failure is shown in its "Errore" box; true only once the account signed in.
[[nodiscard]] bool prove_account(LockContext& context, QWidget* parent);

/// The proof, then the new password twice, stored salted as PASSWORD_HASH; true when stored.
[[nodiscard]] bool reset_password(LockContext& context, QWidget* parent);

/// What guards the restore and the new account: with a stored password that password ("Password
/// errata." when wrong) or, for an owner who forgot it, the Telegram proof; with none, nothing.
[[nodiscard]] bool prove_owner(LockContext& context, QWidget* parent);

/// The account's "<phone>.session" files in the folders the login reads them from.
[[nodiscard]] std::vector<std::filesystem::path> account_session_file_list();
/// The index with its -wal, -shm and -journal and the account's session files, moved as one set into
/// `<data root>/backups/new-account-<stamp>` (a new database must not replay the old one's journal, and
/// nothing of the old account is lost). Returns that folder.
[[nodiscard]] Result<std::filesystem::path> move_account_aside(const std::filesystem::path& db,
                                                               const std::filesystem::path& data_root);
/// A consistent copy through SQLite's online backup (the rows still in the WAL included), with the
/// database file's modification time.
[[nodiscard]] Result<void> export_database(const std::filesystem::path& db,
                                           const std::filesystem::path& target);

/// The new account: with an existing index, a warning, an optional export and the old account moved
/// aside; then no application password and no lock (the new account's first login sets both). True when
/// the lock may let the start on.
[[nodiscard]] bool create_new_account(LockContext& context, QWidget* parent);

} // namespace qv::shell
