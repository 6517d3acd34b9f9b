#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "base/stop_token.h"
#include "streaming/strm/stream_link.h"

// Mirrors one index folder (with its active subfolders) into a tree of STRM files beside copies of the
// small files the index keeps in its own database, and tells how far such a tree is out of step.
namespace qv::streaming::strm {

struct StrmFolderOptions
{
    bool skip_existing = true; // leave STRM files with the right link and sidecars of the right size alone
    bool sync_existing = true; // remove this server's stale STRM files and the folders that leaves empty
    LinkBases bases;           // the public base goes into files; both mark a STRM file as this server's
    std::filesystem::path db_path{}; // empty: the index of the settings (DB_NAME)
};

/// (entries done, entries in all) after every entry.
using StrmProgress = std::function<void(std::int64_t current, std::int64_t total)>;

struct StrmFolderResult
{
    std::int64_t created = 0;
    std::int64_t updated = 0;
    std::int64_t skipped = 0;
    std::int64_t errors = 0;
    std::int64_t deleted_stale = 0;
    std::int64_t pruned_dirs = 0;
    std::int64_t sidecar_created = 0;
    std::int64_t sidecar_updated = 0;
    std::int64_t sidecar_skipped = 0;
    std::int64_t total = 0;
    bool stopped = false;

    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

/// One run over its own read-only connection to the index. Failed single writes are logged and counted;
/// index errors and a sync root that cannot be made end the run with an Error. A stop leaves what was
/// written and removes nothing.
[[nodiscard]] Result<StrmFolderResult> generate_strm_folder(const std::string& source_folder_id,
                                                            const std::filesystem::path& destination_folder,
                                                            const StrmFolderOptions& options,
                                                            const StopToken& stop,
                                                            const StrmProgress& progress);
[[nodiscard]] Result<StrmFolderResult> generate_strm_folder(const std::string& source_folder_id,
                                                            const std::filesystem::path& destination_folder,
                                                            const StrmFolderOptions& options);

struct StrmAnalysis
{
    std::int64_t source_count = 0;
    std::int64_t strm_present = 0;
    std::int64_t missing = 0;
    std::int64_t invalid = 0;
    std::int64_t obsolete = 0;
    std::int64_t sidecar_missing = 0;
    std::int64_t sidecar_present = 0;
    std::string sync_root;
    std::int64_t errors = 0;
    std::string status = "Non configurato";

    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

/// Never fails: an error gives the status "Errore analisi" with the counts gathered so far.
[[nodiscard]] StrmAnalysis analyze_strm_folder(const std::string& source_folder_id,
                                               const std::filesystem::path& destination_folder,
                                               const StrmFolderOptions& options,
                                               const StopToken& stop);

} // namespace qv::streaming::strm
