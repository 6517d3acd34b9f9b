#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_token.h"
#include "streaming/strm/strm_folder.h"

// The STRM mirrors made so far (an index folder and the local directory it is mirrored into), kept in one
// small JSON file, and the two runs the STRM page and `qvctl strm` make over a mirror.
namespace qv::streaming::strm {

struct StrmMirror
{
    std::string folder_id;
    std::filesystem::path destination; // absolute

    [[nodiscard]] bool operator==(const StrmMirror&) const = default;
};

/// A destination as a mirror keeps it: absolute, normalised, without a trailing separator.
[[nodiscard]] std::filesystem::path mirror_destination(const std::filesystem::path& destination);

/// plugin/server/strm/mirrors.json in the data root.
[[nodiscard]] std::filesystem::path default_mirrors_path();

/// The mirrors file: {"version": 1, "mirrors": [{"folder_id": ..., "destination": ...}, ...]} in the
/// order they were added. Every change is a read, edit and atomic rewrite under a lock file beside it, so
/// the window and qvctl never lose each other's changes. A file that cannot be read as mirrors is reported
/// and never written over. Thread: any; blocking (never the GUI thread).
class StrmMirrorStore final
{
public:
    explicit StrmMirrorStore(std::filesystem::path file = default_mirrors_path());

    [[nodiscard]] const std::filesystem::path& file() const { return m_file; }

    /// No file yet: no mirror.
    [[nodiscard]] Result<std::vector<StrmMirror>> load() const;
    /// Adds the pair (its destination made absolute) unless it is there already; false then.
    [[nodiscard]] Result<bool> add(const std::string& folder_id, const std::filesystem::path& destination);
    /// Forgets the mirror at `index` (0-based, the order of load) and returns it; no file on disk is touched.
    [[nodiscard]] Result<StrmMirror> remove(std::size_t index);
    /// Forgets that mirror wherever it stands now; false when it is no longer there.
    [[nodiscard]] Result<bool> remove(const StrmMirror& mirror);

private:
    std::filesystem::path m_file;
};

/// The analysis of a mirror's destination against its folder.
[[nodiscard]] StrmAnalysis
analyze_mirror(const StrmMirror& mirror, const StrmFolderOptions& options, const StopToken& stop);

/// A synchronising run of a mirror: its missing and changed files written, its stale ones removed.
[[nodiscard]] Result<StrmFolderResult> sync_mirror(const StrmMirror& mirror,
                                                   StrmFolderOptions options,
                                                   const StopToken& stop,
                                                   const StrmProgress& progress);

/// Every counter of a run, one "Label: n" line each ("Interrotto." first after a stop).
[[nodiscard]] std::string describe_sync_result(const StrmFolderResult& result);

/// The counts of an analysis on one line: "STRM 3/4, mancanti 1, non validi 0, obsoleti 0, sidecar 1/1".
[[nodiscard]] std::string describe_analysis(const StrmAnalysis& analysis);

} // namespace qv::streaming::strm
