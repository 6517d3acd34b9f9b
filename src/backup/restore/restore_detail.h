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
[[nodiscard]] Result<void> install(const std::filesystem::path& root,
                                   const nlohmann::json& journal,
                                   int attempts,
                                   const std::function<void(int, int)>& progress);
[[nodiscard]] Result<void> roll_back(const std::filesystem::path& root, const nlohmann::json& journal);
void finish_cleanup(const std::filesystem::path& root, const nlohmann::json& journal);
void maybe_kill(const std::string& step);

} // namespace qv::backup::detail
