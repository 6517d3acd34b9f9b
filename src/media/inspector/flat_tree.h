#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/inspector/inspector_format.h"

// The flat inspector's tree without its widgets: which rows a status filter and a text search keep, and
// the sections, series, seasons and grouped items the loaded rows make. Re-rendering never reads the
// database. Thread: any.
namespace qv::media::inspector {

/// Every word of the trimmed, lower-cased search occurs in title, original title, file name, path or
/// series key; an empty search keeps every row.
[[nodiscard]] bool row_matches_search(const Record& row, std::string_view search);

/// The status test of a row (null: a placeholder, which matches only "all" with no search).
[[nodiscard]] bool row_matches_filter(const Record* row, std::string_view status, std::string_view search);

struct FlatNode
{
    /// The row in the loaded list; none for a section or a placeholder.
    std::optional<std::size_t> row;
    std::string title; // sections and placeholders
    std::string extra; // "<n> episodi" of a season
    bool section = false;
    bool placeholder = false;
    std::vector<FlatNode> children;
};

/// The sections "Serie TV", "Film" and "Musica / Altro" with the nodes the filters show.
[[nodiscard]] std::vector<FlatNode>
build_flat_tree(const Records& rows, std::string_view status, std::string_view type, std::string_view search);

/// Column 0 of an item node: the title (episodes "S01E02 - <title>", seasons "Stagione <n>" without one),
/// " (<year>)" when set, then "  -  <extra>".
[[nodiscard]] std::string flat_node_title(const Record& row, std::string_view extra = {});

/// Whether a load asks the database for every type and state (the tree then filters, keeping parents).
[[nodiscard]] bool flat_query_is_whole(std::string_view status, std::string_view type);

} // namespace qv::media::inspector
