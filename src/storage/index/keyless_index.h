#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// An index whose identifiers are encrypted, under settings that hold no valid key: what a damaged
// config.json, replaced by the defaults, leaves behind. Ids and login are then unreadable, and a new key
// made over them would hide them for good; the window and qvctl stop and say where the old key may be.
namespace qv::storage::index {

struct KeylessIndex
{
    std::filesystem::path index;
    std::vector<std::filesystem::path>
        set_aside; // config.json.broken-<stamp> beside the document, newest first
};

/// The problem, when the index file holds Fernet tokens among its first identifiers and `config` (the
/// normalised settings) has no valid ENCRYPTION_KEY_ENC; none for a missing or unreadable index.
[[nodiscard]] std::optional<KeylessIndex>
encrypted_index_without_key(const std::filesystem::path& db_path,
                            const nlohmann::json& config,
                            const std::filesystem::path& config_file);

/// The refusal that names the index and the set-aside document to take the key from.
[[nodiscard]] std::string keyless_index_message(const KeylessIndex& problem);

/// The valid key a set-aside document holds: its JSON, or in broken JSON the text of its
/// "ENCRYPTION_KEY_ENC" entry; none when it holds no valid key.
[[nodiscard]] std::optional<std::string> key_in_set_aside(const std::filesystem::path& file);

} // namespace qv::storage::index
