/*
 * Formats counts, resolves profile names, filters rows and works out page bounds, holding no state
 * between calls. A table render filters first and hands the number of rows left to library_page,
 * whose half-open range then indexes the filtered list. The search and the table both take the
 * profile text from profile_display, so a search matches the name that is shown.
 */
#include "pages/media_library/library_table.h"

#include <algorithm>

#include "base/text/unicode.h"

namespace qv::pages::media_library {

namespace sm = storage::media;

std::string fmt_count(std::int64_t value)
{
    const bool negative = value < 0;
    // Through the unsigned form: the lowest value has no positive counterpart.
    std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
    const std::string digits = std::to_string(magnitude);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // The dot goes before a digit when the digits still to write, this one included, are a
        // multiple of three: in 1234567 that is at i = 1 (six left) and i = 4 (three left).
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += '.';
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

std::string fmt_count_text(const std::string& value)
{
    const std::string text(text::trim_unicode(value));
    try {
        std::size_t used = 0;
        const std::int64_t number = std::stoll(text, &used);
        // stoll stops at the first character it cannot read, so "12abc" gives used = 2 against a
        // size of 5 and ends in "0". Text without a leading number, or out of range, throws and
        // ends there too.
        if (used == text.size())
            return fmt_count(number);
    } catch (const std::exception&) {
    }
    return "0";
}

std::string profile_display(const sm::MediaLibrary& row,
                            const std::map<std::int64_t, std::string>& profile_names)
{
    if (!row.scraper_profile_id || *row.scraper_profile_id == 0)
        return "Predefinito";
    const auto it = profile_names.find(*row.scraper_profile_id);
    if (it == profile_names.end() || it->second.empty())
        return "Predefinito";
    return it->second;
}

std::vector<sm::MediaLibrary> filtered_library_rows(const std::vector<sm::MediaLibrary>& rows,
                                                    const std::string& search,
                                                    const std::map<std::int64_t, std::string>& profile_names)
{
    const std::string needle = text::to_lower(text::trim_unicode(search));
    if (needle.empty())
        return rows;
    std::vector<sm::MediaLibrary> out;
    for (const auto& row : rows) {
        const std::string joined =
            text::to_lower(row.name + " " + row.type + " " + row.root_path + " " +
                           profile_display(row, profile_names) + " " + row.bot_label + " " + row.updated_at);
        if (joined.find(needle) != std::string::npos)
            out.push_back(row);
    }
    return out;
}

LibraryPage library_page(int total, int page, int page_size)
{
    LibraryPage out;
    const int size = std::max(1, page_size);
    total = std::max(0, total);
    // No rows give -1 / size, which is 0 or, at size 1, -1; the max lifts that to 0. At size 25,
    // 50 rows give max_page 1 and 51 give 2.
    out.max_page = std::max(0, (total - 1) / size);
    out.page = std::clamp(page, 0, out.max_page);
    out.first = std::min(total, out.page * size);
    out.last = std::min(total, out.first + size);
    out.label =
        total == 0 || out.first >= out.last
            ? std::string("0-0 di 0")
            : std::to_string(out.first + 1) + "-" + std::to_string(out.last) + " di " + std::to_string(total);
    out.prev_enabled = out.page > 0;
    out.next_enabled = out.page < out.max_page;
    return out;
}

std::int64_t library_item_total(const std::vector<sm::MediaLibrary>& rows)
{
    std::int64_t total = 0;
    for (const auto& row : rows)
        total += row.item_count;
    return total;
}

std::int64_t libraries_with_bot(const std::vector<sm::MediaLibrary>& rows)
{
    return std::count_if(
        rows.begin(), rows.end(), [](const sm::MediaLibrary& row) { return !row.bot_label.empty(); });
}

} // namespace qv::pages::media_library
