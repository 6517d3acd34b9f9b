#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/media/libraries.h"

// The library list's rules without widgets: counts as shown, the profile column, the search filter and
// the paging of the table. Pure functions; any thread.
namespace qv::pages::media_library {

inline constexpr int kDefaultLibraryPageSize = 25;

/// The whole number with "." between each group of three digits from the right ("1.234.567", "-1.000").
[[nodiscard]] std::string fmt_count(std::int64_t value);
/// The same for a text: a value that is not a whole number shows "0".
[[nodiscard]] std::string fmt_count_text(const std::string& value);

/// "Predefinito" when the row has no profile (none, 0) or the profile's name is missing or empty; else the
/// profile's name.
[[nodiscard]] std::string profile_display(const storage::media::MediaLibrary& row,
                                          const std::map<std::int64_t, std::string>& profile_names);

/// The rows whose lower-cased join of name, type, root path, profile display, bot label and last update
/// holds the search text (trimmed, lower-cased); every row for an empty text. Order kept.
[[nodiscard]] std::vector<storage::media::MediaLibrary>
filtered_library_rows(const std::vector<storage::media::MediaLibrary>& rows,
                      const std::string& search,
                      const std::map<std::int64_t, std::string>& profile_names);

/// One page of the table.
struct LibraryPage
{
    int page = 0; // clamped to 0..max_page
    int max_page = 0;
    int first = 0; // rows [first, last) are shown
    int last = 0;
    std::string label; // "<first>-<last> di <total>", "0-0 di 0" without rows
    bool prev_enabled = false;
    bool next_enabled = false;
};

/// The page `page` of `total` rows at `page_size` per page (at least 1).
[[nodiscard]] LibraryPage library_page(int total, int page, int page_size);

/// The sum of the rows' item counts, as the card "Elementi indicizzati" shows it.
[[nodiscard]] std::int64_t library_item_total(const std::vector<storage::media::MediaLibrary>& rows);
/// The rows with a responsible bot, as the card "Bot associati" counts them.
[[nodiscard]] std::int64_t libraries_with_bot(const std::vector<storage::media::MediaLibrary>& rows);

} // namespace qv::pages::media_library
