#pragma once

#include <string>
#include <string_view>

// The whole file behind a physical row, as the organisers see it: a part row stands for its set's base name,
// so "Film.avi.003" sorts, titles and renames as "Film.avi". Pure text functions, no database.
namespace qv::file_manager {

struct SortUnit;

/// The part parser's base name when the row is a part (by its suffix, by a numeric ext together with the
/// caption, or by a part line of the caption), else `file_name` unchanged.
[[nodiscard]] std::string
logical_name_for_sort(std::string_view file_name, std::string_view caption, std::string_view ext_value);

/// Lower-case extension with its leading dot: from the stored ext when it is not blank (trimmed, trailing
/// dots removed, a dot put in front), else from the file name (trailing dots removed first); "" when none.
[[nodiscard]] std::string normalize_ext_from_db_or_name(std::string_view ext_value,
                                                        std::string_view file_name);

/// The extension of the logical file: the normalised stored ext unless it is blank or only digits (a part
/// number), else the extension of the logical name.
[[nodiscard]] std::string
logical_ext_for_sort(std::string_view ext_value, std::string_view file_name, std::string_view caption);

/// The folder name "sort by extension" files a unit under: its extension in upper case ("MKV"), or
/// "SENZA_ESTENSIONE" when the logical file has none.
[[nodiscard]] std::string extension_folder_name_for_sort_unit(const SortUnit& unit);

/// The same from the unit's fields.
[[nodiscard]] std::string
extension_folder_name_for(std::string_view file_name, std::string_view caption, std::string_view ext_value);

} // namespace qv::file_manager
