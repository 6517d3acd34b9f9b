/*
 * Turns a package document into its file on disk and supplies the text, number, hash and JSON
 * rules that package content and cache keys are built with. Writing runs through
 * write_payload_package: runtime_package_dir gives the folder, document_text serialises the
 * document, gzip_member compresses it and an atomic write puts it under the name from
 * safe_filename. A failure at one step returns its error and skips the later ones. The functions
 * keep no state of their own, so calls need no order between them.
 */
#include "bot/delivery/app_packages/package_format.h"

#include <cmath>
#include <cstdlib>
#include <system_error>

#include <zlib.h>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/python_forms.h"
#include "base/text/ascii.h"
#include "media/scrapers/base_scraper.h"

namespace qv::bot::app_packages {

namespace {

using nlohmann::json;

// Matches the ASCII characters that Python's str.split treats as blanks, U+001C to U+001F
// included. Bytes from 0x80 up are left alone, because in UTF-8 they are pieces of longer
// characters.
bool is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

/// Python's str() of a JSON scalar, enough for the names and numbers packages carry.
std::string text_form(const json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "True" : "False";
    return value.dump();
}

std::string collapse_blanks(std::string_view text)
{
    std::string out;
    bool pending = false;
    for (const char ch : text) {
        if (is_space(static_cast<unsigned char>(ch))) {
            // A blank is remembered only once text has been written, which drops leading blanks; a
            // trailing one is remembered but not written. "  a \t b " becomes "a b".
            pending = !out.empty();
            continue;
        }
        if (pending)
            out.push_back(' ');
        pending = false;
        out.push_back(ch);
    }
    return out;
}

} // namespace

std::string clean_name(std::string_view value, std::string_view fallback)
{
    auto out = collapse_blanks(value);
    return out.empty() ? std::string(fallback) : out;
}

std::string clean_value_name(const json& value, std::string_view fallback)
{
    return clean_name(std::string_view(text_form(value)), fallback);
}

std::int64_t positive_int(const json& value)
{
    if (value.is_null())
        return 0;
    // Integers skip the text route, which would round large values through a double.
    if (value.is_number_integer())
        return std::max<std::int64_t>(0, value.get<std::int64_t>());
    std::string text = text_form(value);
    // A comma counts as a decimal point and not as a thousands separator: "1,234" becomes 1.234
    // and gives 1.
    for (auto& ch : text)
        if (ch == ',')
            ch = '.';
    const std::string trimmed(text::trim_ascii(text));
    // strtod would also read hexadecimal such as "0x10", so text with an x or p is turned down
    // first.
    if (trimmed.empty() || trimmed.find_first_of("xXpP") != std::string::npos)
        return 0;
    char* end = nullptr;
    const double number = std::strtod(trimmed.c_str(), &end);
    // The whole text has to be consumed, so "12 MB" gives 0 and not 12; "inf" and "nan" parse but
    // are not finite.
    if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(number))
        return 0;
    // Converting a double above the int64 maximum (about 9.22e18) is undefined, so such values
    // give 0 before the cast.
    if (number >= 9.2e18)
        return 0;
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(number)));
}

std::string sha(const std::vector<std::string>& parts, std::size_t n)
{
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator keeps part borders in the hash: {"ab", "c"} and {"a", "bc"} would
        // otherwise both hash "abc".
        if (i > 0)
            joined.push_back('\x1f');
        joined += parts[i];
    }
    return crypto::to_hex(crypto::sha256(joined)).substr(0, n);
}

std::string stable_json(const json& value)
{
    if (value.is_null())
        return {};
    return pyforms::compact_sorted_raw(value);
}

bool is_empty_value(const json& value)
{
    if (value.is_null())
        return true;
    if (value.is_string())
        return value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object())
        return value.empty();
    return false;
}

// Looks at the top level alone: {"a": {"b": ""}} keeps a, since its object has one key. Input that
// is not an object gives {}.
json without_empty(const json& block)
{
    json out = json::object();
    if (!block.is_object())
        return out;
    for (const auto& [key, value] : block.items())
        if (!is_empty_value(value))
            out[key] = value;
    return out;
}

void drop_empty(json& block)
{
    if (!block.is_object()) {
        block = json::object();
        return;
    }
    for (auto it = block.begin(); it != block.end();) {
        if (is_empty_value(*it))
            it = block.erase(it);
        else
            ++it;
    }
}

std::string utc_stamp(std::chrono::system_clock::time_point when)
{
    return pyforms::iso_auto(when) + "+00:00";
}

std::string tmdb_image_base()
{
    return media::scrapers::service_endpoint("QUIVERLY_TMDB_IMAGE_URL", "https://image.tmdb.org") +
           "/t/p/original";
}

std::string tmdb_image_url(std::string_view value)
{
    const std::string text(text::trim_ascii(value));
    if (text.empty())
        return {};
    if (text.starts_with("http://") || text.starts_with("https://") || text.starts_with("file://"))
        return text;
    if (text.starts_with("/"))
        return tmdb_image_base() + text;
    return text;
}

std::string safe_filename(std::string_view seed)
{
    auto allowed = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == ' ' || c == '-';
    };
    std::string text;
    bool in_run = false;
    for (const char ch : seed) {
        if (allowed(static_cast<unsigned char>(ch))) {
            text.push_back(ch);
            // A run of refused bytes becomes one underscore, so a character of two or three UTF-8
            // bytes leaves a single "_".
            in_run = false;
        } else if (!in_run) {
            text.push_back('_');
            in_run = true;
        }
    }
    // Dots, blanks and underscores at the edges go: "..Café" first becomes "..Caf_" and ends as
    // "Caf". Without leading dots the name is not a hidden file on Unix.
    const auto first = text.find_first_not_of(" ._");
    text = first == std::string::npos ? std::string()
                                      : text.substr(first, text.find_last_not_of(" ._") - first + 1);
    text = collapse_blanks(text);
    // The digest covers the whole cleaned text, so two long texts with the same first 76
    // characters still get different names. Blanks at the cut are removed to avoid a double space
    // before the dash.
    if (text.size() > 90) {
        const auto digest = crypto::to_hex(crypto::sha256(text)).substr(0, 12);
        auto head = text.substr(0, 76);
        while (!head.empty() && is_space(static_cast<unsigned char>(head.back())))
            head.pop_back();
        text = head + " - " + digest;
    }
    text = std::string(text::trim_ascii(text));
    if (text.empty())
        text = "quiverly-package";
    return text + std::string(PACKAGE_EXT);
}

std::string document_text(const nlohmann::ordered_json& document)
{
    auto style = qv::json::compact();
    style.ensure_ascii = false;
    style.sort_keys = false;
    return qv::json::write(document, style);
}

Result<std::string> gzip_member(std::string_view bytes)
{
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return Error(ErrorCode::unknown, "gzip: compressore non disponibile");
    gz_header header{};
    header.time = 0;
    header.os = 255;
    header.name = Z_NULL;
    header.extra = Z_NULL;
    header.comment = Z_NULL;
    // zlib reads the header through this pointer during deflate, so it has to be set before the
    // first deflate call and stay alive until the stream ends.
    if (deflateSetHeader(&stream, &header) != Z_OK) {
        deflateEnd(&stream);
        return Error(ErrorCode::unknown, "gzip: intestazione non impostata");
    }
    // One deflate call with Z_FINISH must fit everything, so the buffer is sized with
    // deflateBound, asked after the header is set so that the header is counted.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    const auto written = stream.total_out;
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return Error(ErrorCode::unknown, "gzip: compressione non completata");
    out.resize(written);
    return out;
}

Result<std::string> gunzip_member(std::string_view bytes)
{
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return Error(ErrorCode::unknown, "gzip: decompressore non disponibile");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buffer[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
        if (rc == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    // inflate stops at the end of the first member, so input left over means a second member or
    // stray bytes, and both are refused. Cut-off or empty input ends the loop without Z_STREAM_END
    // and fails the same check.
    const bool trailing = stream.avail_in != 0;
    inflateEnd(&stream);
    if (rc != Z_STREAM_END || trailing)
        return Error(ErrorCode::corrupt, "gzip: pacchetto non valido");
    return out;
}

Result<std::filesystem::path> runtime_package_dir(const std::filesystem::path& config_path)
{
    std::error_code ec;
    // Resolving links first lets links to one configuration file share its package folder; if that
    // fails, the path is used as given.
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(config_path, ec), ec);
    if (ec)
        resolved = config_path;
    auto dir = resolved.parent_path() / std::string(PACKAGE_DIR_NAME);
    auto made = ensure_directory(dir);
    if (!made.ok())
        return made.error();
    return dir;
}

Result<WrittenPackage> write_payload_package(const std::filesystem::path& config_path,
                                             const nlohmann::ordered_json& document,
                                             std::string_view seed)
{
    auto dir = runtime_package_dir(config_path);
    if (!dir.ok())
        return dir.error();
    auto packed = gzip_member(document_text(document));
    if (!packed.ok())
        return packed.error();
    auto random = crypto::random_bytes(8);
    if (!random.ok())
        return random.error();
    const auto target = dir.value() / safe_filename(seed);
    AtomicWriteOptions options;
    // The random part keeps two writers of the same target from sharing a temporary file.
    options.temp_name = ".qvapkg-" + crypto::to_hex(random.value()) + ".tmp";
    auto written = write_file_atomic(target, packed.value(), options);
    if (!written.ok())
        return written.error();
    return WrittenPackage{target, static_cast<std::int64_t>(packed.value().size())};
}

// Artwork, description and credits count once each, however many of their keys are filled. A
// tmdb_id with poster_url, images and an overview of blanks has one facet and is not complete.
bool metadata_block_complete(const json& block)
{
    if (!block.is_object())
        return false;
    auto has = [&](const char* key) {
        const auto it = block.find(key);
        return it != block.end() && !is_empty_value(*it);
    };
    if (!has("provider_id") && !has("tmdb_id"))
        return false;
    int facets = 0;
    if (has("poster_url") || has("poster_path") || has("images"))
        ++facets;
    const auto overview = block.find("overview");
    if (overview != block.end() && !text::trim_ascii(text_form(*overview)).empty())
        ++facets;
    if (has("people_json") || has("people"))
        ++facets;
    return facets >= 2;
}

bool payload_has_media_metadata(const json& document)
{
    if (!document.is_object())
        return false;
    // operator[] on a const object requires the key to exist, so contains must come first.
    auto complete_in = [](const json& record) {
        return record.is_object() && record.contains("metadata") &&
               metadata_block_complete(record["metadata"]);
    };
    if (complete_in(document))
        return true;
    for (const char* list : {"folders", "items"}) {
        const auto it = document.find(list);
        if (it == document.end() || !it->is_array())
            continue;
        for (const auto& record : *it)
            if (complete_in(record))
                return true;
    }
    return false;
}

} // namespace qv::bot::app_packages
