#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "base/stop_token.h"
#include "file_manager/index_access.h"

// Finding folders and files by a part of their name, in the whole index or below one folder. The user's
// text is literal ('%' and '_' match only themselves; ASCII letters in either case); complete multi-part
// sets are listed once, lone parts of incomplete sets not at all.
namespace qv::file_manager {

inline constexpr std::int64_t kDefaultSearchLimit = 800;
inline constexpr std::int64_t kMinSearchLimit = 50;
inline constexpr std::size_t kSearchBatchIds = 450;

struct SearchRequest
{
    std::string query;
    std::optional<FolderId> current_folder_id{}; // an empty id is the root
    bool only_current = false;                   // only the current folder's active subtree
    bool include_folders = true;
    std::int64_t limit = kDefaultSearchLimit; // at least 50; folders and files each
};

struct SearchEntry
{
    enum class Kind
    {
        folder,
        file,
    };
    Kind kind = Kind::file;
    std::string id;         // folder id, or plain message id ("qvmulti:<token>" for a set)
    std::string channel_id; // files only: plain channel id, or "qvmulti"
    std::string name;       // folder name, file name or a set's base name
    std::string parent_id;
    std::string path; // "Cartella Radice / A / B": the folder itself, or a file's folder

    bool operator==(const SearchEntry&) const = default;
};

struct SearchMeta
{
    std::int64_t ms = 0;
    bool canceled = false;
    bool error = false;
};

struct SearchResults
{
    std::vector<SearchEntry> entries; // folders first
    SearchMeta meta;
};

/// Receives the one result of a run (the worker's `results_ready`).
struct SearchSink
{
    std::function<void(const SearchResults&)> results_ready;
};

/// Runs one search; the sink gets exactly one result, also returned. A stop request yields an empty list
/// marked canceled, never a partial one; a failure an empty list marked error.
SearchResults run_search(const IndexRef& index,
                         const SearchRequest& request,
                         const StopToken& stop,
                         const SearchSink& sink,
                         const Clock& clock);
SearchResults run_search(const IndexRef& index,
                         const SearchRequest& request,
                         const StopToken& stop,
                         const SearchSink& sink);

} // namespace qv::file_manager
