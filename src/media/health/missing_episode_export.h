#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "media/health/missing_episode_keys.h"
#include "media/health/missing_episode_notes.h"

namespace qv::storage::media {
class MediaDb;
}

// The missing-episode report as the page and the exports see it: report rows gathered into series groups
// with their seasons (a season whose only open episode is a single one is not counted), the report
// restricted to the libraries the person checked, and the JSON export of one library per file with a
// manifest when there are several. Every file goes through base/atomic_file.h, so an export stopped by a
// failure keeps the files written before it, never a partial one. Thread: the pure functions any; the
// writer any but the GUI thread and an event loop's thread.
namespace qv::media::health {

using Records = std::vector<Record>;

/// `<library>:series:<key>`, else `<library>:tmdb:<id>`, else `<library>:title:<lower-cased title>`.
[[nodiscard]] std::string missing_episode_group_key(const Record& row);

/// The series groups of decorated rows (`manual_added`), ordered: most counted missing first; among those
/// with none, unmarked before marked; then most future, library name and title (lower-cased).
[[nodiscard]] Records group_missing_episode_rows(const Records& rows, const NotesMap& notes = {});

/// The report restricted to the checked libraries, its summary recomputed, with `filtered_library_ids`.
/// `libraries`: the tab's media libraries (`id`, `type`, `item_count`).
[[nodiscard]] Record filter_missing_episode_report(const Record& source,
                                                   const std::vector<std::int64_t>& checked,
                                                   const Records& libraries);

/// NFKD, ASCII only, runs outside [A-Za-z0-9._-] as "_", ends stripped of "._-", 80 characters; "libreria".
[[nodiscard]] std::string safe_report_slug(std::string_view name);

/// The report's `library_ids` (zeros dropped), else the libraries of its rows, first seen first.
[[nodiscard]] std::vector<std::int64_t> report_library_ids(const Record& report);

/// The library object of an export: the tab's entry, else the report's summary, else "Libreria {id}".
[[nodiscard]] Record
library_export_context(const Records& libraries, const Record& report, std::int64_t library_id);

/// The entry of `summary.library_summaries` for the library; an empty object when none.
[[nodiscard]] Record library_summary_from_report(const Record& report, std::int64_t library_id);

/// One episode entry of an export; `note` from the notes under "episode|" and the accounting key.
[[nodiscard]] Record missing_episode_row_export(const Record& row, const NotesMap& notes);

/// The export object of one library from the report's rows, decorated with the marks.
[[nodiscard]] Record build_missing_episode_library_export_payload(const Record& report,
                                                                  std::int64_t library_id,
                                                                  const Records& libraries,
                                                                  const MarksMap& marks,
                                                                  const NotesMap& notes,
                                                                  std::string_view generated_at);

/// The report is usable for an export: not empty and with a `rows` list or a non-empty `summary`.
[[nodiscard]] bool missing_episode_report_exportable(const Record& report);

/// What an export needs beside the report: the marks and the notes as stored now, and the folder.
struct MissingEpisodeExportInputs
{
    MarksMap marks;
    NotesMap notes;
    std::filesystem::path folder; // <report folder>/exports
    std::string stamp;            // YYYYmmdd-HHMMSS, shared by the files of one export
    std::string generated_at;     // "%Y-%m-%d %H:%M:%S"
};

/// Reads the marks and notes and names the folder and the stamp (now).
[[nodiscard]] Result<MissingEpisodeExportInputs>
missing_episode_export_inputs(const storage::media::MediaDb& media);

/// Writes one file per library and, with more than one, the manifest; the paths in writing order. The
/// Italian messages of the Part as errors (no report, no library, libraries absent from the report); a
/// failed write stops the export and keeps the files already written.
[[nodiscard]] Result<std::vector<std::filesystem::path>>
write_missing_episode_library_exports(const Record& report,
                                      const std::vector<std::int64_t>& library_ids,
                                      const Records& libraries,
                                      const MissingEpisodeExportInputs& inputs);

} // namespace qv::media::health
