#include "bot/runtime/markup_escape.h"

namespace qv::bot {

std::string escape_html(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#x27;";
            break;
        default:
            out += c;
        }
    }
    return out;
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
