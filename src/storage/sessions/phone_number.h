#pragma once

#include <string>
#include <string_view>

namespace qv::storage::sessions {

/// The phone number reduced to a leading '+' (when the trimmed text starts with one) and its digits; empty
/// when no digit is left. The only text session file names are made of, so a typed number can never name
/// a path outside its folder.
[[nodiscard]] std::string normalize_phone(std::string_view phone);

} // namespace qv::storage::sessions
