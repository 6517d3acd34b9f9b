/*
 * Builds the bot's message texts and its reply keyboard from JSON descriptors and plain strings,
 * keeping no state between calls. Descriptor fields are read through small tolerant readers that
 * turn a missing or mistyped value into empty text or zero, so the card builders only test for
 * emptiness. Both cards share one icon, title and fact-line source; the short card stops at a
 * length bound, while the rich one adds poster, cast, availability and footer without a bound.
 * Text is cut first and escaped afterwards, except in the status renderer, which escapes nothing.
 */
#include "bot/conversation/renderers.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/conversation/system_commands.h"
#include "bot/runtime/markup_escape.h"

namespace qv::bot {
namespace {

// Null, booleans, arrays and objects count as absent, exactly like a missing key.
std::string text_of(const nlohmann::json& d, std::string_view key)
{
    const auto it = d.find(key);
    if (it == d.end())
        return {};
    // Trimming here makes a string of blanks count as empty, so first_text moves on to its next
    // key.
    if (it->is_string())
        return text::trimmed_unicode(it->get<std::string>());
    if (it->is_number_integer())
        return std::to_string(it->get<std::int64_t>());
    if (it->is_number())
        return it->dump();
    return {};
}

// Every key is tried at the top level before any nested record is opened, so a weaker key outside
// beats a stronger one inside: with keys title, name, the record
// {"name":"A","metadata":{"title":"B"}} gives "A".
std::string first_text(const nlohmann::json& d, std::initializer_list<std::string_view> keys)
{
    for (const auto key : keys)
        if (auto value = text_of(d, key); !value.empty())
            return value;
    // The nested records carry the same facts for media-library items.
    for (const auto* nest : {"metadata", "tmdb", "media"}) {
        const auto it = d.find(nest);
        if (it == d.end() || !it->is_object())
            continue;
        for (const auto key : keys)
            if (auto value = text_of(*it, key); !value.empty())
                return value;
    }
    return {};
}

// Zero stands for absent, unreadable and a real zero alike; fractional numbers also give 0.
std::int64_t int_of(const nlohmann::json& d, std::string_view key)
{
    const auto it = d.find(key);
    if (it == d.end())
        return 0;
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    if (it->is_string()) {
        try {
            // stoll reads leading digits and ignores the rest, so "12 bis" gives 12, while "S02"
            // or a value out of range throws and ends as 0.
            return std::stoll(it->get<std::string>());
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

/// At most `limit` code points, "…" in the last place when cut.
std::string cut(std::string_view value, std::size_t limit)
{
    // Lengths are code points, not bytes, so accented letters and emoji are never split. "abcdef"
    // with limit 4 becomes "abc…".
    if (text::code_point_count(value) <= limit)
        return std::string(value);
    return text::first_code_points(value, limit > 0 ? limit - 1 : 0) + "…";
}

std::string human_size_of(std::int64_t bytes)
{
    static constexpr std::array kUnits{"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The second test keeps the index inside the table, so anything beyond the last unit stays in
    // TB: 1024 TB prints as "1024.0 TB". 1536 bytes take one step and print as "1.5 KB"; values
    // below 1024 skip the loop and keep their exact byte count.
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    char out[32];
    if (unit == 0)
        std::snprintf(out, sizeof out, "%lld B", static_cast<long long>(bytes));
    else
        std::snprintf(out, sizeof out, "%.1f %s", value, kUnits[unit]);
    return out;
}

std::string card_icon(const nlohmann::json& d)
{
    const auto type = text_of(d, "content_type");
    if (type == "movie")
        return "🎬";
    if (type == "series")
        return "📺";
    if (type == "season")
        return "🗂️";
    if (type == "episode")
        return "🎞️";
    if (type == "folder")
        return "📁";
    // An unknown or absent content_type falls back to the file's extension, and to the parcel icon
    // when that tells nothing.
    return file_icon(text_of(d, "file_name"));
}

// Never returns empty text. A title in a nested record still wins over the file name, which is
// used only when no title or name exists anywhere.
std::string card_title(const nlohmann::json& d)
{
    auto title = first_text(d, {"title", "name"});
    if (title.empty())
        title = text_of(d, "file_name");
    return title.empty() ? std::string("Senza titolo") : title;
}

std::string episode_code(const nlohmann::json& d)
{
    const auto season = int_of(d, "season_number");
    const auto episode = int_of(d, "episode_number");
    // One positive number is enough for a code: season 0 with episode 3 gives "S00E03". Padding is
    // a minimum width, so episode 120 gives "E120".
    if (season <= 0 && episode <= 0)
        return {};
    char out[32];
    std::snprintf(
        out, sizeof out, "S%02lldE%02lld", static_cast<long long>(season), static_cast<long long>(episode));
    return out;
}

std::string size_text(const nlohmann::json& d)
{
    for (const auto* key : {"size_bytes", "file_size", "size"}) {
        const auto it = d.find(key);
        if (it != d.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
            return human_size_of(it->get<std::int64_t>());
    }
    // No positive integer was found, so a ready-made text such as "1.4 GB" is shown as it stands.
    return text_of(d, "size");
}

/// The card's facts as escaped HTML lines, first line apart.
std::vector<std::string> fact_lines(const nlohmann::json& d)
{
    // The order is a priority: render_content_card keeps lines from the front and drops the tail,
    // so the plot, usually the longest, comes last. Values are escaped here, and callers must
    // append the lines without escaping them again.
    std::vector<std::string> lines;
    const auto type = text_of(d, "content_type");
    if (type == "episode" || type == "season") {
        auto series = text_of(d, "series_name");
        auto code = type == "episode" ? episode_code(d) : text_of(d, "season_name");
        // An episode title joins the code or replaces a missing one. Series "X", season 1, episode
        // 2 and title "Pilot" end up as "X · S01E02 · Pilot".
        if (type == "episode" && !text_of(d, "episode_title").empty())
            code += code.empty() ? text_of(d, "episode_title") : " · " + text_of(d, "episode_title");
        if (!series.empty() || !code.empty())
            lines.push_back("📺 " + escape_html(series.empty() ? code
                                               : code.empty() ? series
                                                              : series + " · " + code));
    }
    if (auto year = first_text(d, {"year", "release_year"}); !year.empty())
        lines.push_back("🗓️ " + escape_html(year));
    if (auto genres = first_text(d, {"genres", "genre"}); !genres.empty())
        lines.push_back("🏷️ " + escape_html(genres));
    std::vector<std::string> tech;
    for (const auto& value : {first_text(d, {"resolution", "video_resolution"}),
                              first_text(d, {"codec", "video_codec"}),
                              first_text(d, {"language", "audio_language"}),
                              size_text(d)})
        if (!value.empty())
            tech.push_back(escape_html(value));
    if (!tech.empty())
        lines.push_back("⚙️ " + text::join(tech, " · "));
    if (auto root = text_of(d, "root_name"); !root.empty())
        lines.push_back("📚 " + escape_html(root));
    // An item without a title already shows its file name as the heading, so the name is not
    // repeated. The comparison uses the plain text, before escaping.
    if (auto file = text_of(d, "file_name"); !file.empty() && type != "folder" && file != card_title(d))
        lines.push_back("📄 <code>" + escape_html(file) + "</code>");
    if (auto plot = first_text(d, {"overview", "description"}); !plot.empty())
        lines.push_back("<i>" + escape_html(plot) + "</i>");
    return lines;
}

} // namespace

std::string PageWindow::position() const
{
    if (total <= 0)
        return "0 elementi";
    // The offset counts from zero and end is exclusive, so end is already the one-based number of
    // the last item: offset 20, end 40, total 95 reads "21-40 di 95".
    return std::to_string(offset + 1) + "-" + std::to_string(end) + " di " + std::to_string(total);
}

// Clamps a requested page to the items that exist, so a stale offset lands on the last page.
// Offset 100, count 10, total 45 and page size 10 give offset 40 and end 45. An offset within
// range is kept even when it is not a multiple of the page size.
PageWindow page_window(std::int64_t offset, std::int64_t count, std::int64_t total, std::int64_t page_size)
{
    PageWindow w;
    w.total = std::max<std::int64_t>(0, total);
    // A page size of at least 1 keeps the division below defined.
    w.page_size = std::max<std::int64_t>(1, page_size);
    // Subtracting 1 stops an exact multiple from opening an empty page: 40 items by 10 start their
    // last page at 30, not 40.
    const std::int64_t last_start = w.total > 0 ? ((w.total - 1) / w.page_size) * w.page_size : 0;
    w.offset = std::clamp<std::int64_t>(offset, 0, last_start);
    w.end = std::min(w.total, w.offset + std::max<std::int64_t>(0, count));
    return w;
}

std::string render_list_header(std::string_view title,
                               const PageWindow& window,
                               std::string_view icon,
                               std::string_view context,
                               std::string_view empty_text)
{
    // The limits of 120 and 180 apply to the plain text; escaping may make the result longer. The
    // icon is inserted unescaped.
    std::string out = std::string(icon.empty() ? "📂" : icon) + " <b>" +
                      escape_html(cut(text::trim_unicode(title), 120)) + "</b>";
    if (const auto line = text::trim_unicode(context); !line.empty())
        out += "\n" + escape_html(cut(line, 180));
    out += "\n\n<i>" + escape_html(window.position()) + "</i>";
    if (window.total <= 0)
        out += "\n\n" + escape_html(empty_text);
    return out;
}

std::string render_content_card(const nlohmann::json& descriptor, std::size_t limit)
{
    // The floor of 160 also keeps the subtraction of the frame below from wrapping around, since
    // these sizes are unsigned.
    const std::size_t bound = std::max<std::size_t>(160, limit);
    // Anything but an object is treated as an empty record and yields the parcel icon with "Senza
    // titolo".
    const nlohmann::json d = descriptor.is_object() ? descriptor : nlohmann::json::object();
    const auto icon = card_icon(d);
    // The title is cut so that its line always fits, markup included.
    const std::size_t frame = text::code_point_count(icon) + std::string_view(" <b></b>").size();
    const std::string plain = card_title(d);
    // With a one-code-point icon the frame is 9, so a bound of 160 leaves 151 for the title.
    std::size_t room = bound - frame;
    std::string title = escape_html(cut(plain, room));
    // Escaping lengthens the text, so the room shrinks until the escaped form fits. For 151
    // ampersands, each becoming five characters, it stops at room 31: 30 ampersands plus "…" make
    // 151.
    while (room > 1 && text::code_point_count(title) > bound - frame)
        title = escape_html(cut(plain, --room)); // cut the plain text, so no reference breaks
    std::string out = icon + " <b>" + title + "</b>";
    for (const auto& line : fact_lines(d)) {
        const auto next = out + "\n" + line;
        // Lines go in whole or not at all, so no tag is left open. The first one that does not fit
        // ends the card, even if a later one would be short enough.
        if (text::code_point_count(next) > bound)
            break;
        out = next;
    }
    return out;
}

std::string render_rich_content_card(const nlohmann::json& descriptor,
                                     std::string_view poster_url,
                                     std::string_view availability_label,
                                     std::string_view availability_value,
                                     std::string_view bot_label,
                                     std::string_view bot_username)
{
    const nlohmann::json d = descriptor.is_object() ? descriptor : nlohmann::json::object();
    std::string out;
    const auto poster = text::trim_ascii(poster_url);
    // The link's only text is a zero-width space, so the address travels in the message unseen,
    // where Telegram can pick it up for the link preview. Other schemes, or an upper-case one,
    // give no link.
    if (poster.starts_with("https://") || poster.starts_with("http://"))
        out += "<a href=\"" + escape_html(poster) + "\">\u200b</a>";
    out += card_icon(d) + " <b>" + escape_html(card_title(d)) + "</b>";
    for (const auto& line : fact_lines(d))
        out += "\n" + line;
    if (auto cast = first_text(d, {"cast", "actors"}); !cast.empty())
        out += "\n👥 " + escape_html(cast);
    // The block needs both label and value; one alone prints nothing.
    if (!text::trim_unicode(availability_label).empty() && !text::trim_unicode(availability_value).empty())
        out += "\n\n<b>" + escape_html(text::trim_unicode(availability_label)) + "</b>\n" +
               escape_html(text::trim_unicode(availability_value));
    std::string footer(text::trim_unicode(bot_label));
    // The "@" is added here, so the username has to arrive without it.
    if (!bot_username.empty())
        footer += (footer.empty() ? "@" : " @") + std::string(bot_username);
    if (!footer.empty())
        out += "\n\n<i>" + escape_html(footer) + "</i>";
    return out;
}

// Title and body pass through unescaped, so a caller sending the result as HTML must escape them
// first.
std::string render_status(std::string_view icon, std::string_view title, std::string_view body)
{
    std::string out = std::string(icon) + " " + std::string(text::trim_unicode(title));
    if (const auto b = text::trim_unicode(body); !b.empty())
        out += "\n\n" + std::string(b);
    return out;
}

std::string file_icon(std::string_view name)
{
    // Only the last dot counts: "a.tar.gz" is judged by "gz". A trailing dot leaves an empty
    // extension, which matches no list.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return "📦";
    const auto ext = text::to_lower_ascii(name.substr(dot + 1));
    auto in = [&ext](std::initializer_list<std::string_view> list) {
        return std::find(list.begin(), list.end(), ext) != list.end();
    };
    if (in({"ts", "avi", "m4v", "mkv", "mov", "mp4", "webm"}))
        return "🎬";
    if (in({"aac", "m4a", "mp3", "ogg", "wav", "flac"}))
        return "🎵";
    if (in({"bmp", "gif", "jpg", "png", "jpeg", "webp"}))
        return "🖼️";
    if (in({"7z", "gz", "rar", "rev", "tar", "zip"}))
        return "🗜️";
    if (in({"doc", "pdf", "txt", "xls", "docx", "epub", "xlsx"}))
        return "📄";
    return "📦";
}

mtproto::ReplyKeyboard global_reply_keyboard()
{
    mtproto::ReplyKeyboard keyboard;
    const auto& shortcuts = global_shortcuts();
    // Shortcuts go two to a row in their given order; with an odd number the last row holds one
    // button, so five make rows of 2, 2 and 1.
    for (std::size_t i = 0; i < shortcuts.size(); i += 2) {
        std::vector<std::string> row{std::string(shortcuts[i].label)};
        if (i + 1 < shortcuts.size())
            row.emplace_back(shortcuts[i + 1].label);
        keyboard.rows.push_back(std::move(row));
    }
    keyboard.resize = true;
    keyboard.persistent = true;
    keyboard.placeholder = "Scegli una sezione";
    return keyboard;
}

// Empty text means either a button of another kind or a callback without data; callers cannot tell
// these apart.
std::string inline_button_data(const mtproto::InlineButton& button)
{
    if (button.kind != mtproto::InlineButton::Kind::callback)
        return {};
    return std::string(button.data.begin(), button.data.end());
}

std::string human_size(std::int64_t bytes)
{
    return human_size_of(bytes);
}

} // namespace qv::bot
