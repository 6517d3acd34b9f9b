#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::crypto {

/// How a decoder treats the trailing '=' characters.
enum class Base64Padding
{
    required, // length a multiple of 4, '=' exactly where RFC 4648 puts it
    omitted,  // no '=' at all (base64url tokens)
    optional, // either of the two forms above
};

/// RFC 4648 section 4 alphabet, padded.
[[nodiscard]] std::string base64_encode(std::string_view bytes);
/// RFC 4648 section 5 alphabet ('-' and '_'); `pad` keeps the trailing '='.
[[nodiscard]] std::string base64url_encode(std::string_view bytes, bool pad = true);
/// Length of the URL-safe encoding of `bytes` input bytes.
[[nodiscard]] std::size_t base64url_encoded_size(std::size_t bytes, bool pad = true);
/// URL-safe encoding in place, for large buffers: `buffer` is already sized to
/// base64url_encoded_size(bytes, pad) and holds the input in its last `bytes` characters.
void base64url_encode_in_place(std::string& buffer, std::size_t bytes, bool pad = true);

/// Strict decoders: a character outside the alphabet, padding in the wrong place or of the wrong kind,
/// an impossible length or non-zero unused bits are errors (invalid_argument). Blanks are not skipped.
[[nodiscard]] Result<std::string> base64_decode(std::string_view text,
                                                Base64Padding padding = Base64Padding::required);
[[nodiscard]] Result<std::string> base64url_decode(std::string_view text,
                                                   Base64Padding padding = Base64Padding::required);

} // namespace qv::crypto
