#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

// The journal steps the restore, the recovery and the swap process share.
namespace qv::backup::detail {

[[nodiscard]] std::filesystem::path journal_path(const std::filesystem::path& root);
/// Atomic, 0600; throws on failure.
void write_journal(const std::filesystem::path& root, const nlohmann::json& journal);
/// None without a journal; an empty object for one that cannot be read.
[[nodiscard]] std::optional<nlohmann::json> read_journal(const std::filesystem::path& root);
/// The first row of `pragma` on the file, or the error text.
[[nodiscard]] std::string sqlite_check(const std::filesystem::path& file, const char* pragma, bool immutable);
/// The whole of `source` into the live database through the online backup, retried while busy.
[[nodiscard]] Result<void> online_restore(const std::filesystem::path& source,
                                          const std::filesystem::path& live,
                                          int attempts,
                                          const std::function<void()>& between);
/// Records in the journal, before each file, which one it is about to install ("attempting").
[[nodiscard]] Result<void> install(const std::filesystem::path& root,
                                   nlohmann::json& journal,
                                   int attempts,
                                   const std::function<void(int, int)>& progress);
[[nodiscard]] Result<void> online_copy(const std::filesystem::path& source,
                                       bool source_immutable,
                                       const std::filesystem::path& live,
                                       int attempts,
                                       const std::function<void()>& between);
/// Copies every file the journal's plan replaces into a new backups/pre-restore-<stamp> (databases through
/// the online backup), and records there whether each existed.
[[nodiscard]] Result<void>
prepare_safety(const std::filesystem::path& root, nlohmann::json& journal, int attempts);
/// prepare_safety, the journal at "installing", then install.
[[nodiscard]] Result<void>
install_with_safety(const std::filesystem::path& root, nlohmann::json& journal, int attempts);
[[nodiscard]] Result<void> roll_back(const std::filesystem::path& root, const nlohmann::json& journal);
void finish_cleanup(const std::filesystem::path& root, const nlohmann::json& journal);
void maybe_kill(const std::string& step);

} // namespace qv::backup::detail
