#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::sqlite {
class KeptStatements;
} // namespace qv::storage::sqlite

// The full-text index of file and folder names: two FTS5 tables with the trigram tokenizer, so a substring
// of three or more characters is found without reading every name, kept in step with `files` and `folders`
// by six triggers, and a small meta table holding the version of the last complete build. The table and
// column names are a shared format: the catalogue search of the streaming server reads them too.
// A row holds the name and the source rowid only: readers take status, ids and parents from the source row
// they join anyway, so a trash, a move or a counter update never rewrites a row's trigrams.
namespace qv::storage::index {

inline constexpr std::string_view SEARCH_FTS_VERSION = "trigram-v1";
inline constexpr std::string_view kSearchMetaTable = "qv_search_meta";
inline constexpr std::string_view kFilesSearchFts = "qv_files_search_fts";
inline constexpr std::string_view kFoldersSearchFts = "qv_folders_search_fts";
inline constexpr std::array<std::string_view, 6> kSearchFtsTriggers = {"qv_files_search_ai",
                                                                       "qv_files_search_ad",
                                                                       "qv_files_search_au",
                                                                       "qv_folders_search_ai",
                                                                       "qv_folders_search_ad",
                                                                       "qv_folders_search_au"};
/// The file-name index older builds kept beside this one; the first build drops it with its triggers.
inline constexpr std::string_view kRetiredNameTrigramTable = "files_name_trigram";

/// Makes the index exist and be current on `db` (a writable connection): nothing is touched when it is
/// ready, else it is rebuilt in one write transaction, which looks at the state again under the write lock
/// (two callers at once build it once). False (logged) when the build failed, which leaves the index as it
/// was.
[[nodiscard]] bool ensure_search_fts_index(sqlite::Database& db);
/// The same with the failure's Error, whose code tells a busy database from one that cannot be built.
[[nodiscard]] Result<void> ensure_search_fts_index_or_error(sqlite::Database& db);

/// True when the index may be queried: the meta version is SEARCH_FTS_VERSION and both tables exist with
/// this layout's columns (name and source rowid). Never throws.
[[nodiscard]] bool search_fts_ready(sqlite::Database& db);

struct SearchFtsState
{
    bool ready = false;   // as search_fts_ready
    bool current = false; // ready, and the older file-name index is gone: nothing for ensure to do
};

/// Both answers from one look at the schema. Never throws.
[[nodiscard]] SearchFtsState search_fts_state(sqlite::Database& db);
/// The same through a connection's kept statements, looked at again only once the file changed. Called
/// inside a read transaction.
[[nodiscard]] SearchFtsState search_fts_state(sqlite::KeptStatements& kept);

/// The index's triggers present in the schema, in the order of kSearchFtsTriggers.
[[nodiscard]] std::vector<std::string> search_fts_triggers(sqlite::Database& db);

/// The upgrade's step for an index whose rows still mirror ids, parent and status (as older builds made it
/// under the same tag): drops both tables, the six triggers and the meta rows, so the next build starts from
/// nothing. Inside the caller's transaction or write scope; true when there was such an index. Throws
/// SQLite::Exception.
bool drop_outdated_search_fts(sqlite::Database& db);

/// The stored version tag, or empty text. Never throws.
[[nodiscard]] std::string search_fts_version(sqlite::Database& db);

/// One FTS5 string matching `text` as a contiguous substring: wrapped in double quotes, each quote doubled.
[[nodiscard]] std::string fts_phrase(std::string_view text);

/// The search text as an FTS5 query: blanks collapsed and trimmed, then one string; empty text when fewer
/// than three characters remain (the trigram index cannot answer those: callers use LIKE).
[[nodiscard]] std::string fts_escape_query(std::string_view query);

} // namespace qv::storage::index
