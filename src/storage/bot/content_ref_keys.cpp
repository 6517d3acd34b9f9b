/*
 * Turns the various spellings of a channel or target into one canonical text, and derives short
 * tokens from such keys. canonical_target_key relies on canonical_channel_id for the middle part
 * of a file key. The token allocator hashes the key exactly as given, so callers pass it in
 * canonical form to get the same token for the same target.
 */
#include "storage/bot/content_ref_keys.h"

#include <SQLiteCpp/Statement.h>

#include "base/crypto/digest.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"

namespace qv::storage::bot {

namespace {

bool all_digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string without_leading_zeros(std::string_view digits)
{
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

// The prefix must itself be lower case, because only the text is folded.
bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text::to_lower_ascii(text.substr(0, prefix.size())) == prefix;
}

} // namespace

std::string canonical_channel_id(std::string_view raw)
{
    const std::string_view text = text::trim_unicode(raw);
    if (text.empty())
        return {};
    const std::string folded = text::casefold(text);
    if (folded == "qvmulti")
        return folded;
    // "-1000123" gives "123". A bare "-100" has no digits after the prefix and falls through to
    // the folded text.
    if (text.starts_with("-100") && all_digits(text.substr(4)))
        return without_leading_zeros(text.substr(4));
    if (text.starts_with("+") && all_digits(text.substr(1)))
        return without_leading_zeros(text.substr(1));
    if (all_digits(text))
        return without_leading_zeros(text);
    return folded;
}

// "FILE:-1000123: 45" becomes "file:123:45".
std::string canonical_target_key(std::string_view raw)
{
    const std::string_view text = text::trim_unicode(raw);
    if (text.empty())
        return {};
    if (starts_with_nocase(text, "file:")) {
        // The search starts after the five characters of "file:". Without a second colon the
        // trimmed text is returned unchanged, prefix case included.
        const auto second = text.find(':', 5);
        if (second != std::string_view::npos)
            return "file:" + canonical_channel_id(text.substr(5, second - 5)) + ":" +
                   std::string(text::trim_unicode(text.substr(second + 1)));
    } else if (starts_with_nocase(text, "folder:")) {
        return "folder:" + std::string(text::trim_unicode(text.substr(7)));
    }
    return std::string(text);
}

std::string allocate_content_ref_token(sqlite::Database& db, std::string_view target_key)
{
    SQLite::Statement holder(db, "SELECT target_key FROM bot_content_refs WHERE ref_token = ?");
    auto free_for_key = [&](const std::string& token) {
        // SQLite refuses new bindings on a stepped statement until it is reset; the reset after
        // the step ends the read.
        holder.reset();
        holder.bind(1, token);
        const bool taken = holder.executeStep() && sqlite::column_text(holder.getColumn(0)) != target_key;
        holder.reset();
        return !taken;
    };
    const std::string digest = crypto::to_hex(crypto::sha256(target_key));
    for (const std::size_t length : {16, 20, 24, 32, 40, 48})
        if (free_for_key(digest.substr(0, length)))
            return digest.substr(0, length);
    // Reached when other targets hold all six prefixes; the NUL keeps key and counter apart in the
    // hashed text.
    for (std::uint64_t n = 0;; ++n) {
        std::string material(target_key);
        material += '\0';
        material += std::to_string(n);
        std::string token = crypto::to_hex(crypto::sha256(material)).substr(0, 48);
        if (free_for_key(token))
            return token;
    }
}

} // namespace qv::storage::bot
