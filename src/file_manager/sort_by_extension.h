#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/ids.h"
#include "base/result.h"
#include "base/stop_token.h"
#include "file_manager/index_access.h"

// "Sort by extension": every file directly in a folder moves into a subfolder named after its logical
// extension in capitals (MKV, PDF, SENZA_ESTENSIONE); a multi-part set moves as one unit. Only the index
// changes; the counters of the touched folders are recounted after the commit.
namespace qv::file_manager {

/// Sorts synchronously: an error on any unit fails the call and nothing is committed. Returns the units
/// moved (0 for a folder without files).
[[nodiscard]] Result<std::int64_t>
sort_files_by_extension(const IndexRef& index, const FolderId& folder, const Clock& clock = system_clock());

/// The page's sort job: tolerant per unit (a unit that fails stays where it was and is not counted), stops
/// after the current unit when `stop` asks, and commits what it moved. The Qt adapter turns `run` into
/// `progress(int, text)` and one `finishedSorting(folder_id)`.
class SortFilesThread final
{
public:
    SortFilesThread(IndexRef index, FolderId folder, const Clock& clock = system_clock());

    /// Reports "Ordino per estensione… i/n" on the first, last and every 50th unit, then
    /// "Completato. Spostati: <moved>", "Nessun file da ordinare." or "Errore: <error>" at 100. Returns the
    /// units moved, or the error that ended the run (the units moved before it stay moved).
    Result<std::int64_t> run(const StopToken& stop, Progress& progress);

    [[nodiscard]] const FolderId& folder_id() const { return m_folder; }

private:
    IndexRef m_index;
    FolderId m_folder;
    const Clock& m_clock;
};

} // namespace qv::file_manager
