#pragma once

#include <string>
#include <string_view>

namespace qv::storage::sqlite {

/// `text` with '%', '_' and the escape character itself escaped, for use inside a LIKE pattern
/// written with "ESCAPE '<escape>'". Compose the pattern, then bind it:
///   "... WHERE name LIKE ? ESCAPE '\\'" with "%" + escape_like(base) + ".part%".
[[nodiscard]] std::string escape_like(std::string_view text, char escape = '\\');

} // namespace qv::storage::sqlite
