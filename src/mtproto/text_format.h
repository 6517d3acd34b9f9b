#pragma once

#include <cstddef>
#include <string_view>

#include "mtproto/types.h"

namespace mtproto {

/// Length in UTF-16 code units, the unit of Telegram's text limits and entity offsets.
/// Invalid UTF-8 bytes count one unit each.
[[nodiscard]] std::size_t utf16_length(std::string_view utf8);

/// Client-side parse modes. ParseMode::none keeps the text as it is.
/// Throws ClientError{format} on invalid markup.
[[nodiscard]] FormattedText format(std::string_view text, ParseMode mode);

} // namespace mtproto
