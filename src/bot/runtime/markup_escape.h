#pragma once

#include <string>
#include <string_view>

// User text (names, titles, search words, messages) put into a text the bot formats: one function per
// markup, so a name holding "<b>" or "**" reaches the user as it was typed.
namespace qv::bot {

/// & < > " ' as character references, for HTML sends.
[[nodiscard]] std::string escape_html(std::string_view text);

/// A backslash before every character the bot's Markdown (markdown_to_html) reads as markup, so that the
/// converter gives the text back literally.
[[nodiscard]] std::string escape_markdown(std::string_view text);

} // namespace qv::bot
