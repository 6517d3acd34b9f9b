/*
 * Turns a small Markdown dialect into HTML in two stages. set_aside() cuts the input into lines
 * and takes out escapes, code, links, addresses and mentions as finished HTML; style_line() then
 * looks for style markers only in the text that remains. The order matters: a marker character
 * inside code or an address must be out of reach before markers are paired. Each line is styled by
 * itself, so a style cannot run over a line break.
 */
#include "bot/runtime/markdown_html.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "bot/runtime/markup_escape.h"

namespace qv::bot {
namespace {

/// A piece of one line: text still to be styled, or HTML already made.
struct Piece
{
    enum class Kind
    {
        text,
        html,
    } kind = Kind::text;
    std::string value;
};

using Line = std::vector<Piece>;

bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_language_char(char c)
{
    return is_word_char(c) || c == '+' || c == '-';
}

// Characters a backslash makes literal. Before any other character the backslash itself stays in
// the text.
constexpr std::string_view kEscapable = "\\*_~|`[]()>@";

/// Splits the text into lines of pieces, setting aside what must not be styled. A code block may span
/// lines: it stays one piece of the line it starts on.
std::vector<Line> set_aside(std::string_view in)
{
    std::vector<Line> lines(1);
    const auto text = [&](std::string_view part) {
        // Text arrives one character at a time and is joined to the text piece before it;
        // otherwise the two stars of "**" would lie in separate pieces and never be seen as one
        // marker.
        auto& line = lines.back();
        if (line.empty() || line.back().kind != Piece::Kind::text)
            line.push_back(Piece{Piece::Kind::text, {}});
        line.back().value += part;
    };
    const auto html = [&](std::string value) {
        lines.back().push_back(Piece{Piece::Kind::html, std::move(value)});
    };

    std::size_t i = 0;
    while (i < in.size()) {
        const char c = in[i];
        if (c == '\n') {
            lines.emplace_back();
            ++i;
            continue;
        }
        if (c == '\\' && i + 1 < in.size() && kEscapable.find(in[i + 1]) != std::string_view::npos) {
            // Stored as finished HTML, so the escaped character can no longer act as a marker or
            // open a quote.
            html(escape_html(in.substr(i + 1, 1)));
            i += 2;
            continue;
        }
        if (in.compare(i, 3, "```") == 0) {
            std::size_t start = i + 3;
            std::size_t word = start;
            while (word < in.size() && is_language_char(in[word]))
                ++word;
            // The word after the fence is dropped as a language name only when a newline follows
            // it directly. In "```hello```" the word is the code itself and is kept.
            if (word > start && word < in.size() && in[word] == '\n')
                start = word + 1;
            // Searching from one past the start demands at least one character of code, so six
            // backticks in a row do not form an empty block.
            const auto close = in.find("```", start + 1 > in.size() ? in.size() : start + 1);
            if (close != std::string_view::npos && close > start) {
                html("<pre><code>" + escape_html(in.substr(start, close - start)) + "</code></pre>");
                i = close + 3;
                continue;
            }
            // All three backticks are consumed together, or the next turns would try them as
            // inline code.
            html("```");
            i += 3;
            continue;
        }
        if (c == '`') {
            // Stopping at a newline too keeps inline code on one line; an empty pair does not
            // count as code.
            const auto close = in.find_first_of("`\n", i + 1);
            if (close != std::string_view::npos && in[close] == '`' && close > i + 1) {
                html("<code>" + escape_html(in.substr(i + 1, close - i - 1)) + "</code>");
                i = close + 1;
                continue;
            }
            html("`");
            ++i;
            continue;
        }
        if (c == '[') {
            const auto close = in.find_first_of("]\n", i + 1);
            if (close != std::string_view::npos && in[close] == ']' && close > i + 1 &&
                close + 1 < in.size() && in[close + 1] == '(') {
                const auto address = in.substr(close + 2);
                const auto end = address.find(')');
                // Only these two schemes make a link. Anything else falls through, and the bracket
                // becomes ordinary text whose label can still be styled. The address ends at the
                // first closing parenthesis.
                if ((address.starts_with("http://") || address.starts_with("https://")) &&
                    end != std::string_view::npos) {
                    const auto href = address.substr(0, end);
                    html("<a href=\"" + escape_html(href) + "\">" +
                         escape_html(in.substr(i + 1, close - i - 1)) + "</a>");
                    i = close + 2 + end + 1;
                    continue;
                }
            }
        }
        // A bare address is set aside whole, so underscores in it do not turn into italics. It
        // runs to the next whitespace or backslash, taking in any marker that touches it.
        if (c == 'h' && (in.compare(i, 7, "http://") == 0 || in.compare(i, 8, "https://") == 0)) {
            std::size_t end = i;
            while (end < in.size() && in[end] != ' ' && in[end] != '\t' && in[end] != '\n' &&
                   in[end] != '\r' && in[end] != '\\')
                ++end;
            html(escape_html(in.substr(i, end - i)));
            i = end;
            continue;
        }
        // The character before must not be a word character, so the "@" in "a@b" does not start a
        // mention. Setting the name aside protects its underscores.
        if (c == '@' && (i == 0 || !is_word_char(in[i - 1])) && i + 1 < in.size() &&
            is_word_char(in[i + 1])) {
            std::size_t end = i + 1;
            while (end < in.size() && is_word_char(in[end]))
                ++end;
            html(escape_html(in.substr(i, end - i)));
            i = end;
            continue;
        }
        text(in.substr(i, 1));
        ++i;
    }
    return lines;
}

struct MarkerKind
{
    std::string_view mark;
    std::string_view open, close;
};

// Longer markers first, so "**" is never read as two "*".
constexpr MarkerKind kMarkers[] = {
    {"**", "<b>", "</b>"},
    {"__", "<u>", "</u>"},
    {"~~", "<s>", "</s>"},
    {"||", "<span class=\"tg-spoiler\">", "</span>"},
    {"*", "<b>", "</b>"},
    {"_", "<i>", "</i>"},
};

/// One unit of a line after the markers are found: a marker (index into kMarkers) or finished HTML.
struct Unit
{
    // When set, html is unused and the two flags tell how the marker is printed; with neither flag
    // it is printed as typed.
    std::optional<std::size_t> marker;
    std::string html;
    bool paired_open = false, paired_close = false;
};

// Works in three steps: cut the line into units, pair the markers, then print. In "*a _b* c_" the
// stars pair up and both underscores stay literal, because closing the star discards the
// underscore opened inside it.
std::string style_line(const Line& line)
{
    std::vector<Unit> units;
    for (const auto& piece : line) {
        if (piece.kind == Piece::Kind::html) {
            units.push_back(Unit{std::nullopt, piece.value});
            continue;
        }
        const std::string_view v = piece.value;
        // literal marks where the text not yet emitted begins; flush() emits from there up to the
        // marker just found.
        std::size_t i = 0, literal = 0;
        const auto flush = [&](std::size_t end) {
            if (end > literal)
                units.push_back(Unit{std::nullopt, escape_html(v.substr(literal, end - literal))});
        };
        while (i < v.size()) {
            std::optional<std::size_t> found;
            for (std::size_t k = 0; k < std::size(kMarkers); ++k)
                if (v.compare(i, kMarkers[k].mark.size(), kMarkers[k].mark) == 0) {
                    // The first match in table order wins, so "***" is read as "**" followed by
                    // "*".
                    found = k;
                    break;
                }
            if (!found) {
                ++i;
                continue;
            }
            flush(i);
            units.push_back(Unit{found, {}});
            i += kMarkers[*found].mark.size();
            literal = i;
        }
        flush(v.size());
    }

    // Pair left to right: a marker closes the nearest open one of its kind; the markers opened after
    // that one stay literal, so tags never cross. Empty pairs stay literal too.
    std::vector<std::size_t> open;
    for (std::size_t u = 0; u < units.size(); ++u) {
        if (!units[u].marker)
            continue;
        std::optional<std::size_t> match;
        for (std::size_t k = open.size(); k-- > 0;)
            if (units[open[k]].marker == units[u].marker) {
                match = k;
                break;
            }
        if (!match) {
            // Having no open partner, this marker becomes a candidate opener; if nothing closes
            // it, it is printed as typed.
            open.push_back(u);
            continue;
        }
        const std::size_t opener = open[*match];
        // Removes the opener together with every marker opened after it, so none of those can pair
        // with something beyond this point.
        open.resize(*match);
        // Neighbouring units have nothing between them: "****" stays four stars, and neither half
        // remains open for a later marker.
        if (opener + 1 == u)
            continue; // nothing between them
        units[opener].paired_open = true;
        units[u].paired_close = true;
    }

    std::string out;
    for (const auto& unit : units) {
        if (!unit.marker)
            out += unit.html;
        else if (unit.paired_open)
            out += kMarkers[*unit.marker].open;
        else if (unit.paired_close)
            out += kMarkers[*unit.marker].close;
        else
            out += kMarkers[*unit.marker].mark;
    }
    return out;
}

} // namespace

std::string markdown_to_html(std::string_view markdown)
{
    auto lines = set_aside(markdown);
    std::string out;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        auto& line = lines[n];
        bool quote = false;
        // The first piece must be plain text, so a line starting with an escaped ">" is not a
        // quote.
        if (!line.empty() && line.front().kind == Piece::Kind::text && line.front().value.starts_with('>')) {
            auto& first = line.front().value;
            // Drops the sign and at most one space, so ">hi" and "> hi" both leave "hi".
            first.erase(0, first.size() > 1 && first[1] == ' ' ? 2 : 1);
            quote = true;
        }
        // The break goes between lines, not after the last. Newlines within a code block stay in
        // its piece and get no break.
        if (n > 0)
            out += "<br>";
        if (quote)
            out += "<blockquote>" + style_line(line) + "</blockquote>";
        else
            out += style_line(line);
    }
    return out;
}

} // namespace qv::bot
