#include "mtproto/text_format.h"

#include "mtproto/errors.h"

namespace mtproto {

std::size_t utf16_length(std::string_view utf8)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t width = 1;
        if (lead >= 0xF0 && lead <= 0xF4)
            width = 4;
        else if (lead >= 0xE0)
            width = 3;
        else if (lead >= 0xC2)
            width = 2;
        if (i + width > utf8.size())
            width = 1;
        for (std::size_t k = 1; k < width; ++k)
            if ((static_cast<unsigned char>(utf8[i + k]) & 0xC0) != 0x80)
                width = 1;
        units += width == 4 ? 2 : 1; // code points above U+FFFF take a surrogate pair
        i += width;
    }
    return units;
}

FormattedText format(std::string_view text, ParseMode mode)
{
    switch (mode) {
    case ParseMode::none:
        return FormattedText{std::string(text), {}};
    case ParseMode::markdown:
        throw ClientError::not_implemented("format(markdown)");
    case ParseMode::html:
        throw ClientError::not_implemented("format(html)");
    }
    return FormattedText{std::string(text), {}};
}

} // namespace mtproto
