#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "media/health/missing_episode_keys.h"

namespace qv::storage::media {
class MediaDb;
}

// The notes kept per series and per episode in `missing_episode_notes.json` beside the reports, written
// whole through a fixed temporary name, and the marks with their read-only fallback: the legacy marks file
// `missing_episode_accounting.json`, read only when the store cannot be. Thread: any but the GUI thread and
// an event loop's thread.
namespace qv::media::health {

inline constexpr std::string_view kNotesFileName = "missing_episode_notes.json";
inline constexpr std::string_view kNotesTempName = "missing_episode_notes.json.tmp";
inline constexpr std::string_view kLegacyMarksFileName = "missing_episode_accounting.json";

/// Note key to entry (`scope`, `note`, `updated_at`).
using NotesMap = std::map<std::string, Record>;

/// The entries whose trimmed `note` is not empty; a missing or unreadable file gives none (logged).
[[nodiscard]] NotesMap load_missing_episode_notes(const std::filesystem::path& notes_file);

/// `{updated_at, entries}` written whole (mode 0600); on failure the old file stays.
[[nodiscard]] Result<void> save_missing_episode_notes(const std::filesystem::path& notes_file,
                                                      const NotesMap& notes);

/// Sets (a non-empty trimmed note) or removes (an empty one) the key's entry; false for an empty key.
bool set_missing_episode_note(NotesMap& notes,
                              std::string_view scope,
                              std::string_view key,
                              std::string_view note);

/// The entries of the legacy file whose state is "added"; none when missing or unreadable (logged).
[[nodiscard]] MarksMap load_legacy_missing_episode_marks(const std::filesystem::path& legacy_file);

/// The store's marks, else (logged) the legacy file's in the media database's report folder.
[[nodiscard]] MarksMap load_missing_episode_marks(const storage::media::MediaDb& media);

} // namespace qv::media::health
