#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "media/inspector/inspector_format.h"
#include "pages/inspector/widgets/panels.h"

// The series, season and episode pages' texts without widgets: the episode code, a season's label, the
// season header, the table's summaries and filter, the series' information cards and the lines of the
// episode card's sections. The pages themselves are MediaLibraryHierarchyInspectorTab's
// (drilldown_pages.cpp). Thread: any.
namespace qv::pages::inspector {

using media::inspector::Record;
using media::inspector::Records;

/// "S01E05": both numbers with at least two digits, a missing one as 0.
[[nodiscard]] QString episode_code(const Record& row);
/// Season 0: its titles, else "Specials"; any other: its titles, else "Season 03".
[[nodiscard]] QString season_label(const Record& row);
/// The library's name among the list ("Libreria" when empty); "Tutte le librerie" without a match.
[[nodiscard]] QString library_name(const Records& libraries, std::optional<std::int64_t> library_id);
/// The six information cards of the series page, title and value.
[[nodiscard]] std::vector<KeyValue> series_info_cards(const Record& row, const Record& summary);
/// The season header's rich text (three lines).
[[nodiscard]] QString
season_header_rich_text(const Record& series, const Record& season, const Record& summary);
/// The first language and the count of the row's audio tracks on two lines; "-" without tracks.
[[nodiscard]] QString audio_summary(const Record& row);
/// The first two distinct languages and the count on two lines; "-" without tracks.
[[nodiscard]] QString subtitle_summary(const Record& row);
/// The three lines of the table's "Stato" cell.
[[nodiscard]] QString episode_state_text(const Record& row);
/// Whether the trimmed, lower-cased text is in the episode's title, original title and file name.
[[nodiscard]] bool episode_matches_filter(const Record& row, const QString& text);
[[nodiscard]] QStringList file_lines(const Record& episode);
[[nodiscard]] QStringList audio_lines(const Records& tracks);
[[nodiscard]] QStringList subtitle_lines(const Records& tracks);
/// "{label}: {value}" for each entry, in order.
[[nodiscard]] QStringList technical_lines(const Record& technical);
/// The episode card's rich-text title.
[[nodiscard]] QString episode_card_title(const Record& episode, const Record& series);

} // namespace qv::pages::inspector
