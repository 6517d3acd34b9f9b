/*
 * Turns the typed texts of a metadata editor into a checked correction, fills those texts from
 * stored rows, and saves the result together with its pictures. Prefill and parsing mirror each
 * other: genres are joined with commas and split at them again, and a rating is printed with the
 * point that the parser expects. On save the text correction goes first and its failure ends the
 * call. After that a picture problem only adds a warning, since the text is already stored.
 */
#include "media/inspector/manual_edit.h"

#include <charconv>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "storage/media/images.h"
#include "storage/media/media_name_parser.h"
#include "storage/media/media_settings.h"
#include "storage/media/tasks.h"

namespace qv::media::inspector {

namespace {

namespace fs = std::filesystem;
namespace sm = storage::media;
using nlohmann::json;

auto logger()
{
    return log::get("media_inspector_tab");
}

std::string trimmed(std::string_view text)
{
    return text::trimmed_unicode(text);
}

bool all_digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Reads a value as text whatever JSON type it holds: 1999 gives "1999", 7.5 gives "7.5", an array
// or a boolean gives its JSON form. A missing key, a null and a row that is no object all give
// empty text, so callers need to test only for empty.
std::string field_text(const json& row, std::string_view key)
{
    if (!row.is_object())
        return {};
    const auto found = row.find(key);
    if (found == row.end() || found->is_null())
        return {};
    if (found->is_string())
        return found->get<std::string>();
    if (found->is_number_integer())
        return std::to_string(found->get<std::int64_t>());
    if (found->is_number())
        return fmt::format("{}", found->get<double>());
    return found->dump();
}

/// A JSON text column read back, or null when it does not parse.
json parsed_column(const json& row, std::string_view key)
{
    const auto text = field_text(row, key);
    if (text.empty())
        return nullptr;
    try {
        return json::parse(text);
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace

Result<ManualValues> manual_values(const ManualFields& fields)
{
    ManualValues out;
    auto& c = out.correction;
    c.title = trimmed(fields.title);
    const auto year = trimmed(fields.year);
    // Nine digits at most keep std::stoll from throwing on overflow. Other text, such as "19a9" or
    // "-5", is no error: c.year just keeps its initial value.
    if (all_digits(year) && year.size() <= 9)
        c.year = std::stoll(year);
    c.overview = trimmed(fields.overview);
    std::string_view rest = fields.genres;
    // For "Drama, , Crime," the loop sees "Drama", "", "Crime" and "", and keeps two genres. The
    // last part has no comma after it, so substr(0, npos) takes the whole rest, and the exit test
    // comes only after that part is stored.
    while (true) {
        const auto comma = rest.find(',');
        auto part = trimmed(rest.substr(0, comma));
        if (!part.empty())
            c.genres.push_back(std::move(part));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    auto rating = trimmed(fields.rating);
    for (char& ch : rating)
        if (ch == ',')
            ch = '.';
    // from_chars ignores the locale and wants a point, hence the swap above: "7,5" is read as 7.5.
    // The whole text must be consumed, so "7.5/10" stops at the slash and leaves the rating unset
    // without an error.
    if (!rating.empty()) {
        double value = 0;
        const auto* end = rating.data() + rating.size();
        const auto [ptr, ec] = std::from_chars(rating.data(), end, value);
        if (ec == std::errc() && ptr == end)
            c.rating = value;
    }
    c.provider_id = trimmed(fields.provider_id);
    out.poster_path = trimmed(fields.poster_path);
    out.backdrop_path = trimmed(fields.backdrop_path);
    auto extra = trimmed(fields.extra);
    if (extra.empty())
        extra = "{}";
    try {
        c.extra = json::parse(extra);
    } catch (const json::exception& e) {
        return Error(ErrorCode::invalid_argument, std::string("JSON non valido:\n") + e.what());
    }
    // Parsing accepts any JSON value, so "[1]" or "5" gets this far and is refused here.
    if (!c.extra.is_object())
        return Error(ErrorCode::invalid_argument, "Extra JSON deve essere un oggetto JSON.");
    return out;
}

ManualFields manual_prefill(const json& row, const std::optional<json>& meta)
{
    ManualFields f;
    f.title = field_text(row, "title");
    if (f.title.empty())
        f.title = field_text(row, "file_name");
    f.year = field_text(row, "year");
    f.extra = "{}";
    if (!meta)
        return f;
    f.overview = field_text(*meta, "overview");
    const auto genres = parsed_column(*meta, "genres_json");
    // A column that is missing or does not parse arrives as null and fails this test, which leaves
    // the genres empty.
    if (genres.is_array()) {
        for (const auto& genre : genres) {
            if (!genre.is_string())
                continue;
            if (!f.genres.empty())
                f.genres += ", ";
            f.genres += genre.get<std::string>();
        }
    }
    const auto rating = meta->find("rating");
    if (rating != meta->end() && rating->is_number() && rating->get<double>() != 0.0)
        f.rating = fmt::format("{}", rating->get<double>());
    f.provider_id = field_text(*meta, "provider_id");
    const auto extra = parsed_column(*meta, "extra_json");
    if (extra.is_object())
        f.extra = extra.dump(2);
    return f;
}

Result<std::optional<json>> metadata_row_for_dialog(const sm::MediaDb& media, std::int64_t item_id)
{
    return sm::preferred_metadata_row(media, item_id);
}

Result<std::string> copy_manual_image(const fs::path& cache_root,
                                      std::int64_t item_id,
                                      const fs::path& source,
                                      const std::string& desired)
{
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as no file instead of
    // throwing.
    if (source.empty() || !fs::is_regular_file(source, ec))
        return std::string();
    const fs::path folder = cache_root / "manual" / std::to_string(item_id);
    fs::create_directories(folder, ec);
    if (ec)
        return Error(ErrorCode::io, folder.string() + ": " + ec.message());
    const fs::path target = folder / desired;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return Error(ErrorCode::io, target.string() + ": " + ec.message());
    // Carrying the time over is best effort: the copy is already in place, so a failure here is
    // ignored and the path is still returned.
    const auto when = fs::last_write_time(source, ec);
    if (!ec)
        fs::last_write_time(target, when, ec);
    return target.string();
}

Result<ManualSaveResult> save_manual_values(const sm::MediaDb& media,
                                            std::int64_t item_id,
                                            const json& row,
                                            const ManualValues& values)
{
    QV_TRY_VOID(sm::update_media_item_manual(media, item_id, values.correction));
    ManualSaveResult out;
    const bool wants_image = !values.poster_path.empty() || !values.backdrop_path.empty();
    if (!wants_image)
        return out;
    // Looked up only once a picture is wanted. A failure is not returned as an error, because the
    // correction above is already stored; the loop turns it into one warning per chosen picture
    // before the empty root could be used.
    auto cache = sm::get_setting(media, "image_cache_dir");
    const fs::path root = cache.ok() ? fs::path(sm::safe_image_cache_dir(media, *cache)) : fs::path();
    auto base = values.correction.title;
    // The picture's name needs some base: the new title, else the item's file name, else its id.
    if (base.empty())
        base = field_text(row, "file_name");
    if (base.empty())
        base = std::to_string(item_id);
    for (const auto& [kind, chosen] :
         {std::pair<std::string, std::string>{"poster", values.poster_path},
          std::pair<std::string, std::string>{"backdrop", values.backdrop_path}}) {
        if (chosen.empty())
            continue;
        // Includes the dot: "cover.png" gives ".png", and a name without an extension falls back
        // to ".jpg".
        const auto suffix = fs::path(chosen).extension().string();
        const auto desired = sm::media_sidecar_file_name(base, kind, suffix.empty() ? ".jpg" : suffix);
        if (!cache.ok()) {
            out.warnings.push_back("Immagine " + kind + " non salvata: " + cache.error().message);
            continue;
        }
        auto copy = copy_manual_image(root, item_id, chosen, desired);
        if (!copy.ok()) {
            logger()->warn("Copia immagine {} fallita: {}", kind, copy.error().message);
            out.warnings.push_back("Immagine " + kind + " non salvata: " + copy.error().message);
            continue;
        }
        // An empty path means the chosen source is no regular file; nothing was copied, so there
        // is nothing to register or count.
        if (copy->empty())
            continue;
        auto registered = sm::upsert_image(media, item_id, {kind, *copy, "manual", "", desired, ""});
        if (!registered.ok()) {
            out.warnings.push_back("Immagine " + kind + " non salvata: " + registered.error().message);
            continue;
        }
        ++out.images;
    }
    return out;
}

} // namespace qv::media::inspector
