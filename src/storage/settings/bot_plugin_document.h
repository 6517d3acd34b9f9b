#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/guarded_replace.h"
#include "base/result.h"

// The bot plug-in's config.json as its editor and its single-key writers see it. Every writer replaces the
// file only while it is still the one it read (a guarded replace), so no writer loses another's change,
// and a file that does not parse is reported, never replaced by defaults behind the owner's back.
namespace qv::storage::settings {

/// The 21 keys of the document in the order the editor writes them.
[[nodiscard]] std::span<const std::string_view> plugin_config_keys();
/// The 13 keys of `anti_spam`, in order.
[[nodiscard]] std::span<const std::string_view> anti_spam_keys();
/// A fresh copy of the default table.
[[nodiscard]] nlohmann::ordered_json default_plugin_config();

enum class PluginFileState
{
    missing,
    empty,
    invalid, // present, not a JSON object: never replaced without the owner's yes
    ok,
};

[[nodiscard]] const char* plugin_file_state_name(PluginFileState state);

struct LoadedPluginConfig
{
    nlohmann::ordered_json config; // exactly the 21 keys, normalised for editing
    PluginFileState state = PluginFileState::missing;
    std::string invalid_reason; // the parser's text when invalid
    FileStamp stamp;            // of the bytes the config came from
};

/// Loads for editing; a missing file is created from the default table (0600, indent 4) when
/// `create_when_missing` (the editor opening), never for a look only. Never fails: each fault is logged
/// and ends in the default table. Blocking (files).
[[nodiscard]] LoadedPluginConfig load_for_edit(const std::filesystem::path& path,
                                               bool create_when_missing = true);

/// Sets one key, every other keeping its value and place; a missing file starts from an empty object,
/// an empty or unparsable one is left alone (corrupt). A file changed by another writer meanwhile is read
/// and the key applied again, up to 5 times (then conflict). Blocking (files).
[[nodiscard]] Result<void>
update_key(const std::filesystem::path& path, std::string_view key, const nlohmann::ordered_json& value);

struct SaveWholeOptions
{
    /// The file is invalid and the owner said yes: its bytes go to config.json.invalid-<stamp> (0600)
    /// before the fields are written. Without it an invalid file answers corrupt and stays.
    bool replace_invalid = false;
};

struct SaveWholeOutcome
{
    nlohmann::ordered_json written;     // the document as it now stands in the file
    std::filesystem::path invalid_copy; // set when the invalid bytes were kept aside
};

/// The editor's save. `fields` holds the 21 keys as the editor shows them; each field still equal to its
/// value in `loaded` takes what the file holds now (another writer's change stays), a changed field wins.
/// The Telegraph token stored in the file wins over the loaded one. A conflict merges again. Blocking.
[[nodiscard]] Result<SaveWholeOutcome> save_whole(const std::filesystem::path& path,
                                                  const LoadedPluginConfig& loaded,
                                                  const nlohmann::ordered_json& fields,
                                                  const SaveWholeOptions& options = {});

/// The editor's form of one value read from a document (booleans, channel list, access mode, trimmed
/// texts, the euro value floor); other keys as given.
[[nodiscard]] nlohmann::ordered_json normalize_plugin_value(std::string_view key,
                                                            const nlohmann::ordered_json& value);

} // namespace qv::storage::settings
