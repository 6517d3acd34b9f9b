/*
 * Works out the whole file's name and extension from a physical row's name, caption and stored
 * extension. The part parser supplies the base name of a part row, and the extension functions
 * fall back to that name when the stored extension is blank or just a part number. Sorting gets a
 * lower-case extension with its dot, folder naming an upper-case one without it.
 */
#include "file_manager/logical_names.h"

#include <algorithm>

#include "base/text/ascii.h"
#include "file_manager/sort_units.h"
#include "storage/formats/multipart_group.h"

namespace qv::file_manager {
namespace {

bool only_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view strip_trailing_dots(std::string_view s)
{
    while (!s.empty() && s.back() == '.')
        s.remove_suffix(1);
    return s;
}

std::string_view strip_leading_dots(std::string_view s)
{
    while (!s.empty() && s.front() == '.')
        s.remove_prefix(1);
    return s;
}

std::string to_upper_ascii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The text after the last dot of a name's final component, "" when there is none.
std::string_view name_extension(std::string_view name)
{
    // A dot at the very end gives no extension, while a leading dot counts: ".nfo" gives "nfo".
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 >= name.size())
        return {};
    return name.substr(dot + 1);
}

} // namespace

std::string
logical_name_for_sort(std::string_view file_name, std::string_view caption, std::string_view ext_value)
{
    // A part with an empty base name keeps its physical name, so it does not sort as a blank.
    if (const auto part = storage::parse_part_name(file_name, caption, ext_value);
        part && !part->base_name.empty())
        return part->base_name;
    return std::string(file_name);
}

std::string normalize_ext_from_db_or_name(std::string_view ext_value, std::string_view file_name)
{
    std::string_view ext = strip_trailing_dots(text::trim_ascii(ext_value));
    // The test looks at the text before dots are removed: a stored "..." is not blank, so it
    // yields "" without consulting the file name. " .MKV. " yields ".mkv".
    if (!text::trim_ascii(ext_value).empty()) {
        ext = strip_leading_dots(ext);
        return ext.empty() ? std::string() : "." + text::to_lower_ascii(ext);
    }
    const auto ext_of_name = name_extension(strip_trailing_dots(file_name));
    return ext_of_name.empty() ? std::string() : "." + text::to_lower_ascii(ext_of_name);
}

std::string
logical_ext_for_sort(std::string_view ext_value, std::string_view file_name, std::string_view caption)
{
    // The empty file name keeps the physical name out of this step. For "Film.avi.003" with ext
    // "003", the stored form ".003" is all digits after its dot, so the logical name "Film.avi"
    // decides and gives ".avi".
    const auto stored = normalize_ext_from_db_or_name(ext_value, {});
    if (!stored.empty() && !only_digits(std::string_view(stored).substr(1)))
        return stored;
    return normalize_ext_from_db_or_name({}, logical_name_for_sort(file_name, caption, ext_value));
}

std::string
extension_folder_name_for(std::string_view file_name, std::string_view caption, std::string_view ext_value)
{
    const auto stored = text::to_lower_ascii(strip_leading_dots(text::trim_ascii(ext_value)));
    if (!stored.empty() && !only_digits(stored))
        return to_upper_ascii(stored);
    const auto logical = logical_name_for_sort(file_name, caption, ext_value);
    const auto ext = text::to_lower_ascii(strip_leading_dots(name_extension(logical)));
    // The fallback name passes through the same upper-casing as a real extension, which touches
    // ASCII letters only.
    return to_upper_ascii(ext.empty() ? std::string_view("senza_estensione") : std::string_view(ext));
}

std::string extension_folder_name_for_sort_unit(const SortUnit& unit)
{
    return extension_folder_name_for(unit.file_name, unit.caption, unit.ext);
}

} // namespace qv::file_manager
