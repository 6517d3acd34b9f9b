#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

inline constexpr std::int64_t kPageSearchLimit = 20000;

/// The File Manager page's search: folders and files whose name contains the text, in a folder and all its
/// subfolders, or in the whole drive at the root (the full-text index answers there, built on first use).
/// Unlike run_search, '%' and '_' in the text keep their LIKE meaning, and one budget covers both kinds.
struct PageSearchRequest
{
    std::string query;
    std::string folder_id; // empty or the root id: the whole drive
    bool include_folders = true;
    std::int64_t limit = kPageSearchLimit; // at least 50
};

/// A result row: a folder (`entry.path` ends with its own name) or a file (`entry.path` is its folder's);
/// a complete multi-part set is one file row with the set's virtual ids, whole size, date and extension.
struct PageSearchRow
{
    SearchEntry entry;
    std::int64_t size = 0; // files only
    std::string date;
    std::string ext;

    bool operator==(const PageSearchRow&) const = default;
};

struct PageSearchMeta
{
    std::int64_t ms = 0;
    bool canceled = false;
    bool error = false;
    bool completed = false; // a non-empty text searched to the end
    std::string query;      // trimmed
    std::string folder_id;  // as requested
    bool truncated = false; // the rows found reached the limit
    std::int64_t limit = 0; // the effective limit
};

struct PageSearchResults
{
    std::vector<PageSearchRow> rows; // folders first
    PageSearchMeta meta;
};

struct PageSearchSink
{
    std::function<void(int percent, const std::string& text)> progress; // -1: no measure
    std::function<void(const PageSearchResults&)> results_ready;
};

/// Runs one page search; the sink gets exactly one result, also returned. A stop request, seen between the
/// steps and inside a running statement, yields no rows marked canceled; a failure no rows marked error
/// (logged as a warning).
PageSearchResults run_page_search(const IndexRef& index,
                                  const PageSearchRequest& request,
                                  const StopToken& stop,
                                  const PageSearchSink& sink,
                                  const Clock& clock);
PageSearchResults run_page_search(const IndexRef& index,
                                  const PageSearchRequest& request,
                                  const StopToken& stop,
                                  const PageSearchSink& sink);

/// True when the searched text has at least three characters: only then can the trigram index narrow the
/// rows.
[[nodiscard]] bool text_uses_trigrams(std::string_view text);

/// The rowids of active files rows whose name may contain `text` (taken literally, '%' and '_' included;
/// case folded at least as widely as LIKE does, so the rows LIKE keeps are among them), from the full-text
/// name index; nullopt when there are more than `cap`. Throws SQLite::Exception.
[[nodiscard]] std::optional<std::vector<std::int64_t>>
trigram_candidates(storage::sqlite::Database& db, std::string_view text, std::size_t cap);

} // namespace qv::file_manager
