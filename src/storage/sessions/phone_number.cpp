#include "storage/sessions/phone_number.h"

#include "base/text/unicode.h"
#include "storage/formats/text_scan.h"

namespace qv::storage::sessions {

std::string normalize_phone(std::string_view phone)
{
    const auto trimmed = text::trim_unicode(phone);
    std::string digits;
    for (const char c : trimmed) {
        if (c >= '0' && c <= '9') {
            digits += c;
        }
    }
    if (digits.empty()) {
        return {};
    }
    return trimmed.starts_with('+') ? "+" + digits : digits;
}

} // namespace qv::storage::sessions
