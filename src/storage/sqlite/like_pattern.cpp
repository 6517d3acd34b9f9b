/*
 * Escapes LIKE wildcards and the escape character itself, so text matches literally: with '!',
 * "5%!" becomes "5!%!!".
 */
#include "storage/sqlite/like_pattern.h"

namespace qv::storage::sqlite {

std::string escape_like(std::string_view text, char escape)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '%' || c == '_' || c == escape) {
            out.push_back(escape);
        }
        out.push_back(c);
    }
    return out;
}

} // namespace qv::storage::sqlite
