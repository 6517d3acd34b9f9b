#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "storage/settings/settings_coalesce.h"

namespace qv::storage::settings {

/// Where one settings store keeps its document and what its normalisation depends on.
struct SettingsPaths
{
    std::filesystem::path project_root; // PROJECT_ROOT
    std::filesystem::path config_file;  // CONFIG_FILE
    std::filesystem::path legacy_file;  // the legacy settings file (may not exist)
    std::optional<std::filesystem::path> res_dir;
    Platform platform = current_platform();
};

/// Paths for a data root, from the environment as it is now: QUIVERLY_USER_CONFIG_FILE (else
/// <root>/config.json), QUIVERLY_CONFIG_FILE (else <root>/backend/config + the legacy extension),
/// QUIVERLY_RES_DIR.
[[nodiscard]] SettingsPaths settings_paths_from_environment(const std::filesystem::path& project_root);

/// The settings document `config.json`. Keeps no copy between calls: every read sees the file on disk.
/// Thread-safe; saves are serialised in the process and, through a lock file beside the document, with
/// other processes of the program.
class SettingsStore final
{
public:
    explicit SettingsStore(SettingsPaths paths);

    /// The complete, normalised dictionary (exactly the keys of the default table). Never fails: a document
    /// that cannot be read now gives the defaults and is left as it is.
    [[nodiscard]] nlohmann::json get_config();
    /// The same document, shared and read-only: for frequent readers of a few keys, which so skip the copy.
    [[nodiscard]] std::shared_ptr<const nlohmann::json> get_config_view();

    /// The dictionary get_config answers, or why the document could not be read now (get_config then
    /// answers the defaults). For readers that act on what changed (the bot tokens, the server's
    /// settings): a document unreadable for a moment must not read as one that was emptied.
    [[nodiscard]] Result<std::shared_ptr<const nlohmann::json>> read_config_view();

    /// Merges the keys of the default table found in `new_config` over the current document, normalises and
    /// replaces the document atomically. On any failure the document is unchanged, the failure is logged
    /// ("Error writing config: ...") and returned.
    [[nodiscard]] Result<void> save_config(const nlohmann::json& new_config);

    /// The raw default table (DEFAULTS).
    [[nodiscard]] const nlohmann::json& defaults() const { return *m_defaults; }

    [[nodiscard]] const SettingsPaths& paths() const { return m_paths; }

private:
    /// The document as an object, creating or rebuilding it when needed. `raw` receives the bytes the
    /// object was parsed from when it came straight from the file.
    [[nodiscard]] Result<nlohmann::json> read_source(bool locked, std::string* raw = nullptr);
    [[nodiscard]] std::shared_ptr<const nlohmann::json> cached_for(const std::string& raw) const;
    [[nodiscard]] Result<nlohmann::json> rebuild_locked(bool broken, std::string_view reason);
    [[nodiscard]] Result<nlohmann::json> seed_document();
    [[nodiscard]] Result<void> write_document(const nlohmann::json& document);
    [[nodiscard]] Result<void> move_broken_aside();
    void log_first_load(const nlohmann::json& config);

    SettingsPaths m_paths;
    CoalesceContext m_context;
    std::shared_ptr<const nlohmann::json> m_defaults; // held so this header needs only json_fwd.hpp
    std::atomic<bool> m_loaded_once{false};

    // The last normalised result with the exact bytes it came from: a read whose bytes match skips the
    // parse and the normalisation, so any save, by any process, is seen on the next call.
    mutable std::mutex m_cache_mutex;
    std::string m_cached_raw;
    std::shared_ptr<const nlohmann::json> m_cached_config; // copied out of the lock, by each reader
};

/// The process's store: PROJECT_ROOT is data_root(), the rest from the environment at first use.
[[nodiscard]] SettingsStore& settings_store();

[[nodiscard]] nlohmann::json get_config();
[[nodiscard]] std::shared_ptr<const nlohmann::json> get_config_view();
[[nodiscard]] Result<std::shared_ptr<const nlohmann::json>> read_config_view();
[[nodiscard]] Result<nlohmann::json> read_config();
[[nodiscard]] Result<void> save_config(const nlohmann::json& new_config);

/// Where a reader takes its settings from; empty: read_config(). Tests give fixed documents.
using SettingsSource = std::function<Result<nlohmann::json>()>;
/// The source's answer (read_config() when empty); an exception it throws is a failed read.
[[nodiscard]] Result<nlohmann::json> read_settings(const SettingsSource& source);
[[nodiscard]] const std::filesystem::path& PROJECT_ROOT();
[[nodiscard]] const std::filesystem::path& CONFIG_FILE();
[[nodiscard]] const nlohmann::json& DEFAULTS();

namespace testing {
/// Replaces the process's store (tests only; not safe while other threads use it).
void reset_settings_store(const SettingsPaths& paths);
} // namespace testing

} // namespace qv::storage::settings
