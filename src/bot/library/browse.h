#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/index/bot_index_reads.h"

namespace qv::bot {
class TmdbCardServices;
}

// What a chat can show below a monitored folder, read from the index: a folder's contents, one page of it
// with its totals, the parts of a multi-part file, a flat file search and the content search that answers
// with a film's or a series' folder rather than a single file. A multi-part file is always one logical file.
// Only active rows are read; nothing is written. Name searches fold Unicode case on both sides; "%" and "_"
// in a search text stay wildcards.
// Thread: any thread that may block; the bot reaches these through db_call.
namespace qv::bot::library {

using storage::index::FolderPair;

/// (message id, file name, channel id); a multi-part file is ("qvmulti:<token>", base name, "qvmulti").
struct FileRow
{
    std::string message_id;
    std::string file_name;
    std::string channel_id;

    bool operator==(const FileRow&) const = default;
};

struct FolderContents
{
    std::vector<FolderPair> folders;
    std::vector<FileRow> files;
};

struct BrowsePage
{
    std::vector<FolderPair> subfolders;
    std::vector<FileRow> files;
    std::int64_t total = 0;
    std::int64_t folder_count = 0;
    std::int64_t file_count = 0; // logical files
    std::int64_t offset = 0;
    std::int64_t limit = 15;
};

struct SearchResult
{
    std::string folder_id;
    std::string name;
    std::string media_type;
    std::string source; // "folder" or "file"
    std::string matched_name;
    std::int64_t score = 0;

    bool operator==(const SearchResult&) const = default;
};

inline constexpr std::int64_t kDefaultPageLimit = 15;
inline constexpr std::int64_t kDefaultSearchLimit = 12;

/// The folder's active child folders (by name, byte order) and files (by name without case, then message
/// id), multi-part groups collapsed.
[[nodiscard]] Result<FolderContents> get_folder_contents(const std::string& folder_id);
/// One page: folders first, then logical files; the offset at least 0, the limit 1..100 (0: 15). The counts
/// and rows come from one read transaction, and files are collapsed before the page is cut.
[[nodiscard]] Result<BrowsePage> get_folder_browse_page(const std::string& folder_id,
                                                        std::int64_t offset = 0,
                                                        std::int64_t limit = kDefaultPageLimit);
/// The physical parts of a multi-part file ("qvmulti:<token>" or the bare token) in part order; not_found
/// "Gruppo multipart non trovato o incompleto: <base name>" for a missing or incomplete group.
[[nodiscard]] Result<std::vector<FileRow>> get_multipart_file_parts(const std::string& virtual_message_id);
/// The files below the folder whose names contain the text, groups collapsed per folder, by name in lower
/// case.
[[nodiscard]] Result<std::vector<FileRow>> search_files(const std::string& folder_id,
                                                        const std::string& text);
/// Folders that answer the text under a root, best first: for a series a season folder or an episode gives
/// its series' folder; a root whose preset is "movie" runs the bounded film search. The limit 1..30 (0: 12).
/// `cards` gives the season parser; without it (or when it cannot be used) the fallback patterns apply.
[[nodiscard]] Result<std::vector<SearchResult>>
search_content_folders(const std::string& root_folder_id,
                       const std::string& text,
                       std::int64_t limit = kDefaultSearchLimit,
                       TmdbCardServices* cards = nullptr);

/// The season a folder name names, 0 when none (a season 0 counts as no season).
[[nodiscard]] std::int64_t bot_season_number(const std::string& name, TmdbCardServices* cards = nullptr);
/// The de-duplication key of a result: for films and series the name without {tmdb-N} markers, in lower case,
/// every run of other characters than a-z and 0-9 one blank; for others the folder id (the name without one).
[[nodiscard]] std::string
search_result_key(const std::string& name, const std::string& folder_id, const std::string& media_type);

[[nodiscard]] nlohmann::ordered_json to_json(const FileRow& row);
[[nodiscard]] nlohmann::ordered_json to_json(const FolderContents& contents);
[[nodiscard]] nlohmann::ordered_json to_json(const BrowsePage& page);
[[nodiscard]] nlohmann::ordered_json to_json(const SearchResult& result);

} // namespace qv::bot::library
