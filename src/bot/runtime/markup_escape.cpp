#include "bot/runtime/markup_escape.h"

#include "base/text/ascii.h"

namespace qv::bot {

std::string escape_html(std::string_view text)
{
    return text::escape_html(text);
}

std::string escape_markdown(std::string_view text)
{
    static constexpr std::string_view kMarkup = "\\*_~|`[]()>@";
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (const char c : text) {
        if (kMarkup.find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace qv::bot
