#pragma once

#include <string>
#include <string_view>

namespace qv::bot {

/// The administrators' Markdown as the HTML Telegram accepts:
///   **b** and *b* bold, __u__ underlined, _i_ italics, ~~s~~ struck, ||s|| spoiler, `code`, ```lang
///   block```, [label](https://…), "> " quote lines, line breaks as <br> (kept inside blocks).
/// Code blocks, code spans, links, bare URLs, @mentions and backslash escapes are set aside first, so
/// nothing inside them is styled; markers pair left to right within one line, an unmatched one stays
/// literal, so the tags always nest; every other character is escaped.
[[nodiscard]] std::string markdown_to_html(std::string_view markdown);

} // namespace qv::bot
