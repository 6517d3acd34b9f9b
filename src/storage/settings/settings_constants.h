#pragma once

#include <cstdint>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::storage::settings {

/// The constants computed once at start (`config`): their own defaults, the document's upper-case keys
/// (plus `lenguages` and `version`) overlaid exactly as stored, then derived paths and forced stream values.
/// Later saves do not reach them. Returns an object keyed by constant name.
[[nodiscard]] nlohmann::json load_settings_constants();

/// A process-wide view of those constants. Readers take copies; the application entry may assign a
/// constant in memory (ENABLE_PASS, PASSWORD_HASH, ENCRYPTION_KEY_ENC after creating an account).
class SettingsConstants final
{
public:
    explicit SettingsConstants(nlohmann::json values);

    [[nodiscard]] bool contains(std::string_view name) const;
    /// The constant's value, null when it does not exist.
    [[nodiscard]] nlohmann::json value(std::string_view name) const;
    void set(std::string_view name, nlohmann::json value);

    /// Typed reads; a missing constant or one of another type gives the fallback.
    [[nodiscard]] std::string text(std::string_view name, std::string_view fallback = {}) const;
    [[nodiscard]] std::filesystem::path path(std::string_view name) const;
    [[nodiscard]] bool flag(std::string_view name, bool fallback = false) const;
    [[nodiscard]] std::int64_t integer(std::string_view name, std::int64_t fallback) const;
    /// The text items of a list constant.
    [[nodiscard]] std::vector<std::string> text_list(std::string_view name) const;

    [[nodiscard]] std::string DB_NAME() const { return text("DB_NAME"); }

    [[nodiscard]] std::string ROOT_DIR() const { return text("ROOT_DIR"); }

private:
    mutable std::shared_mutex m_mutex;
    nlohmann::json m_values;
};

/// The process's constants, computed on first use from the environment and the document as they are then.
[[nodiscard]] SettingsConstants& settings_constants();

/// The folder of the data files kept under ROOT_DIR (bot_access.db, the media database): the document's
/// ROOT_DIR, else the constant's, else the working directory. Made owner-only when missing; a failure is
/// logged with `what` naming the file, and the path comes back all the same.
[[nodiscard]] std::filesystem::path root_dir_folder(std::string_view what);

} // namespace qv::storage::settings
