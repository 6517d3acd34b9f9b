/*
 * Works out the HTTP-facing parts of a streaming answer: which bytes of a file to send, its MIME
 * type, its name and the Content-Disposition value. Range parsing checks the header's unit, then
 * hands each list item to a helper that bounds it by the file size; an empty result means no range
 * can be served, which is the case the 416 builder answers. The name functions share one extension
 * extractor and one extension normaliser, so a name counts as complete only when its suffix passes
 * the same check as a stored extension. Apart from a constant table of audio types, no state is
 * kept between calls.
 */
#include "streaming/http/stream_routes.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "storage/formats/multipart_group.h"
#include "streaming/http/error_response.h"

namespace qv::streaming::http {

namespace {

// A decimal integer with blanks around it allowed, as a header value may carry them.
std::optional<std::int64_t> header_integer(std::string_view text)
{
    text = text::trim_ascii(text);
    // One plus sign is dropped here, so "+5" reaches the parser as "5".
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    return parse_int64(text);
}

// The unit is matched in any letter case but must touch the equals sign: "Bytes=0-1" passes,
// "bytes =0-1" does not.
bool starts_with_bytes_unit(std::string_view text)
{
    constexpr std::string_view unit = "bytes=";
    return text.size() >= unit.size() && text::to_lower_ascii(text.substr(0, unit.size())) == unit;
}

// The extension of a name's last path component from its last dot; a dot that only begins the
// component (".hidden", "..x") is no extension.
std::string_view name_extension(std::string_view name)
{
    const auto slash = name.find_last_of("/\\");
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = base.rfind('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    // Only dots before the last dot means there is no stem. ".tar.gz" still has one, ".tar", and
    // yields ".gz", while "name." yields a lone ".", which is not empty.
    if (base.substr(0, dot).find_first_not_of('.') == std::string_view::npos) {
        return {};
    }
    return base.substr(dot);
}

// Consumes `word` (any case) after optional blanks.
bool take_word(std::string_view& text, std::string_view word)
{
    // The blanks are removed from the caller's view even when the word then fails to match. Only
    // the text is lowercased, so `word` must be passed in lower case.
    text = text::trim_ascii(text);
    if (text.size() < word.size() || text::to_lower_ascii(text.substr(0, word.size())) != word) {
        return false;
    }
    text.remove_prefix(word.size());
    return true;
}

// The name of a "file name: <name>" line, blanks allowed around each word and the colon.
std::optional<std::string> caption_line_file_name(std::string_view line)
{
    // Each call continues where the last one stopped, and blanks between words are optional, so
    // "File Name : a.mp3" and "filename:a.mp3" both give "a.mp3".
    if (!take_word(line, "file") || !take_word(line, "name") || !take_word(line, ":")) {
        return std::nullopt;
    }
    std::string_view name = text::trim_ascii(line);
    while (!name.empty() && name.front() == '"') {
        name.remove_prefix(1);
    }
    while (!name.empty() && name.back() == '"') {
        name.remove_suffix(1);
    }
    return std::string(name);
}

} // namespace

namespace {

/// One range of a Range header's list against a file of `size` (> 0) bytes; nullopt when unsatisfiable.
std::optional<ByteRange> one_range(std::string_view item, std::int64_t size)
{
    item = text::trim_ascii(item);
    // The first dash splits the item, so a start can never be negative: "-5" has an empty start
    // and is read as a suffix.
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view start_part = item.substr(0, dash);
    const std::string_view end_part = item.substr(dash + 1);
    std::int64_t start = 0;
    std::int64_t end = size - 1;
    if (text::trim_ascii(start_part).empty()) {
        const auto suffix = header_integer(end_part);
        if (!suffix || *suffix <= 0) {
            return std::nullopt;
        }
        // A suffix counts back from the end: for 1000 bytes "-200" gives 800 to 999. A suffix
        // longer than the file is clamped to start at 0.
        start = std::max<std::int64_t>(0, size - *suffix);
    } else {
        const auto first = header_integer(start_part);
        if (!first) {
            return std::nullopt;
        }
        start = *first;
        if (!text::trim_ascii(end_part).empty()) {
            const auto last = header_integer(end_part);
            if (!last) {
                return std::nullopt;
            }
            end = *last;
        }
    }
    // Checked before the end is clamped, so "5-2" is refused, and so is a start at or past the
    // size.
    if (start < 0 || start >= size || end < start) {
        return std::nullopt;
    }
    // Ends are inclusive, so "900-5000" on 1000 bytes becomes 900 to 999. The true flag marks a
    // requested range, even one that covers the entire file.
    return ByteRange{start, std::min(end, size - 1), true};
}

} // namespace

std::optional<ByteRange> parse_http_range(std::optional<std::string_view> range_header,
                                          std::int64_t file_size)
{
    const std::int64_t size = std::max<std::int64_t>(file_size, 0);
    const std::string_view header = range_header ? text::trim_ascii(*range_header) : std::string_view{};
    // A negative size is treated as 0. The end is also kept at 0 for an empty file, which gives
    // the same bounds as a one-byte file, so the length cannot be told from this range alone.
    const ByteRange whole{0, std::max<std::int64_t>(size - 1, 0), false};
    if (header.empty()) {
        return whole;
    }
    // An empty file has no byte to serve, so a non-empty range header on it gives no range. This
    // check also guarantees the size above 0 that `one_range` relies on.
    if (size == 0 || !starts_with_bytes_unit(header)) {
        return std::nullopt;
    }
    std::string_view list = header.substr(header.find('=') + 1);
    if (list.find(',') == std::string_view::npos) {
        return one_range(list, size);
    }
    // A list of ranges is answered whole (RFC 9110 §14.2 lets a server ignore it), unless none of them
    // can be served.
    for (;;) {
        const auto comma = list.find(',');
        // With no comma left, the count is npos and the item is the rest of the list. An empty
        // item has no dash and counts as unservable, so a trailing comma does no harm.
        if (one_range(list.substr(0, comma), size)) {
            return whole;
        }
        if (comma == std::string_view::npos) {
            return std::nullopt;
        }
        list.remove_prefix(comma + 1);
    }
}

Response range_not_satisfiable(std::int64_t file_size, const Request* request)
{
    Response response =
        make_text_response(beast_http::status::range_not_satisfiable, {}, kTextPlainUtf8, request);
    response.set(beast_http::field::accept_ranges, "bytes");
    response.set(beast_http::field::content_range,
                 "bytes */" + std::to_string(std::max<std::int64_t>(file_size, 0)));
    response.prepare_payload();
    return response;
}

// Returns a lowercase extension with its dot, or an empty string when it is unusable. "MP3"
// becomes ".mp3"; "tar.gz" is refused for its inner dot, as is a body longer than 10 characters.
std::string normalized_stream_extension(std::string_view value)
{
    std::string ext = text::to_lower_ascii(text::trim_ascii(value));
    if (ext.empty()) {
        return {};
    }
    if (ext.front() != '.') {
        ext.insert(ext.begin(), '.');
    }
    // This view points into `ext`, so it is taken only after the insert, which may move the
    // string's storage.
    const std::string_view body = std::string_view(ext).substr(1);
    const bool valid =
        !body.empty() && body.size() <= 10 && std::all_of(body.begin(), body.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        });
    return valid ? ext : std::string{};
}

// The first line that has the caption form ends the search, even when the name after its colon is
// empty.
std::string caption_stream_file_name(std::string_view caption)
{
    std::size_t pos = 0;
    while (pos <= caption.size()) {
        const auto eol = caption.find('\n', pos);
        if (auto name = caption_line_file_name(
                caption.substr(pos, eol == std::string_view::npos ? caption.npos : eol - pos))) {
            return *name;
        }
        if (eol == std::string_view::npos) {
            break;
        }
        pos = eol + 1;
    }
    return {};
}

std::string stream_mime_type(std::string_view mime_type, std::string_view file_name)
{
    static const std::unordered_map<std::string_view, std::string_view> audio = {
        {".m4b", "audio/mp4"},
        {".m4a", "audio/mp4"},
        {".mp3", "audio/mpeg"},
        {".mp2", "audio/mpeg"},
        {".flac", "audio/flac"},
        {".ogg", "audio/ogg"},
        {".oga", "audio/ogg"},
        {".opus", "audio/ogg"},
        {".wav", "audio/wav"},
        {".aac", "audio/aac"},
        {".ra", "audio/vnd.rn-realaudio"},
        {".dff", "audio/x-dff"},
        {".wma", "audio/x-ms-wma"},
        {".aif", "audio/aiff"},
        {".aiff", "audio/aiff"},
        {".alac", "audio/mp4"},
        {".ape", "audio/x-ape"},
        {".ac3", "audio/ac3"},
        {".eac3", "audio/eac3"},
        {".dts", "audio/vnd.dts"},
        {".mka", "audio/x-matroska"},
        {".amr", "audio/amr"},
        {".dsf", "audio/x-dsf"},
    };
    // A stored type comes from Telegram or another writer of the index: it is sent only when it is one of
    // the types these tables give, so no stored text picks what a browser does with the bytes.
    const std::string type = text::to_lower_ascii(text::trim_ascii(mime_type));
    const bool known = std::any_of(audio.begin(),
                                   audio.end(),
                                   [&type](const auto& entry) { return entry.second == type; }) ||
                       !storage::extension_for_mime_type(type).empty();
    // The generic binary type says nothing about the content, so the name decides instead:
    // "book.m4b" stored as application/octet-stream is sent as audio/mp4.
    if (known && type != "application/octet-stream") {
        return type;
    }
    const std::string ext = text::to_lower_ascii(name_extension(file_name));
    if (const auto it = audio.find(ext); it != audio.end()) {
        return std::string(it->second);
    }
    return storage::mime_type_for_name(file_name);
}

// The comparison is case-sensitive and expects a lowercase type. SVG is excluded because it is a
// document that can carry script, which a browser may run when it opens the file inline.
bool is_inline_media_type(std::string_view mime_type)
{
    return mime_type.starts_with("video/") || mime_type.starts_with("audio/") ||
           (mime_type.starts_with("image/") && mime_type != "image/svg+xml");
}

std::string resolve_stream_file_name(const StreamNameColumns& row, std::int64_t message_id)
{
    std::vector<std::string> candidates;
    // The order of this list is the order of preference. The braces copy the strings, so the
    // trimmed view stays valid for its pass and the candidate keeps its own copy.
    for (const std::string& value :
         {row.file_name, row.original_filename, row.saved_filename, caption_stream_file_name(row.caption)}) {
        const std::string_view trimmed = text::trim_ascii(value);
        if (!trimmed.empty()) {
            candidates.emplace_back(trimmed);
        }
    }
    // A usable extension outweighs the order: with "Song" first and "song.mp3" second, "song.mp3"
    // is returned.
    for (const std::string& candidate : candidates) {
        if (!normalized_stream_extension(name_extension(candidate)).empty()) {
            return candidate;
        }
    }
    // No candidate has a usable extension here. The first one is completed from the stored
    // extension, or else from the saved MIME type; with no candidate, message 42 and "mp3" give
    // "42.mp3".
    std::string name = candidates.empty() ? std::to_string(message_id) : candidates.front();
    std::string ext = normalized_stream_extension(row.ext);
    if (ext.empty() && !text::trim_ascii(row.saved_mime).empty()) {
        ext = normalized_stream_extension(storage::extension_for_mime_type(row.saved_mime));
    }
    if (!ext.empty() && name_extension(name).empty()) {
        name += ext;
    }
    return name;
}

std::string content_disposition(std::string_view file_name, bool inline_view)
{
    const std::string_view name = file_name.empty() ? std::string_view("file") : file_name;
    std::string fallback;
    // The loop has no step of its own and relies on the decoder to advance `pos`. Working by code
    // point turns "é" into one underscore, not two. Quotes, backslashes and line breaks are
    // replaced too, as they could end the quoted value or the header line.
    for (std::size_t pos = 0; pos < name.size();) {
        const char32_t cp = text::decode_utf8(name, pos);
        fallback += (cp >= 32 && cp <= 126 && cp != '"' && cp != '\\') ? static_cast<char>(cp) : '_';
    }
    std::string trimmed(text::trim_ascii(fallback));
    if (trimmed.empty()) {
        trimmed = "file";
    }
    // The fallback is pure ASCII by now, so the cut cannot split a character. The encoded name
    // below is not shortened.
    if (trimmed.size() > 180) {
        trimmed.resize(180);
    }
    std::string encoded;
    for (const char ch : name) {
        // The unsigned conversion keeps bytes above 127 from being sign-extended when printed: "é"
        // becomes "%C3%A9". The buffer fits the percent sign, two digits and the terminator.
        const auto byte = static_cast<unsigned char>(ch);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '_' || byte == '.' || byte == '-' || byte == '~') {
            encoded += ch;
        } else {
            std::array<char, 4> hex{};
            std::snprintf(hex.data(), hex.size(), "%%%02X", byte);
            encoded += hex.data();
        }
    }
    return std::string(inline_view ? "inline" : "attachment") + "; filename=\"" + trimmed +
           "\"; filename*=UTF-8''" + encoded;
}

} // namespace qv::streaming::http
