/*
 * Turns Telegram messages, captions, counters and failures into the plain values and Italian texts
 * a scan works with. The functions share no state and reach neither the network nor the index, so
 * a result depends on the arguments alone. A message yields its record and its caption yields
 * folder names, two independent steps, while the counters feed both the JSON form and the closing
 * summary. Failure texts pass through one lookup with a built-in fallback, and then any
 * placeholder is filled in.
 */
#include "channels/scan/scan_rules.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text/unicode.h"
#include "file_manager/sort_units.h"
#include "mtproto/errors.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/settings/settings_rules.h"

namespace qv::channels {

namespace {

// Only the view shrinks, so the caller's text stays as it was. "a.." gives "a", and a name made of
// dots alone gives "".
std::string without_trailing_dots(std::string_view name)
{
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    return std::string(name);
}

/// The value of `key` at the top level of the translations, else `fallback`.
std::string translated(const nlohmann::json& translations, const char* key, std::string_view fallback)
{
    // Translations that are null or no object lead to the fallback, and so does a key whose value
    // is not a string, on which get would throw.
    if (translations.is_object()) {
        const auto it = translations.find(key);
        if (it != translations.end() && it->is_string())
            return it->get<std::string>();
    }
    return std::string(fallback);
}

std::string with_placeholder(std::string text, std::string_view name, std::string_view value)
{
    const std::string mark = "{" + std::string(name) + "}";
    // The search resumes behind the inserted value, so a value that itself contains the mark is
    // not expanded again. Without that step, a detail of "{error}" would keep the loop running
    // forever.
    for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += value.size())
        text.replace(at, mark.size(), value);
    return text;
}

} // namespace

std::int64_t largest_photo_size(const mtproto::Photo& photo)
{
    // Starting at 0 also keeps a negative size from becoming the result.
    std::int64_t largest = 0;
    for (const auto& size : photo.sizes)
        largest = std::max(largest, size.size);
    return largest;
}

// A photo is looked for before a document. For both kinds the caption name wins over every other
// source of a name, and the media id serves as the last resort, so file_name is built from a
// non-empty text unless a photo's caption name is only dots.
std::optional<ImportedMedia> imported_media(const mtproto::Message& message, std::string_view caption_name)
{
    ImportedMedia out;
    if (const auto* photo = message.photo()) {
        out.photo = true;
        out.media_id = std::to_string(photo->id);
        // Photo 42 without a caption name becomes "photo_42.jpg". A caption name is taken as
        // written, with no ".jpg" added: "Holiday" stays "Holiday" while ext is still "jpg".
        const std::string name =
            caption_name.empty() ? "photo_" + out.media_id + ".jpg" : std::string(caption_name);
        out.file_name = storage::sanitize_filename(without_trailing_dots(name));
        out.ext = "jpg"; // Telegram re-encodes every photo as JPEG, whatever the name says
        out.size = largest_photo_size(*photo);
        return out;
    }
    const auto* document = message.document();
    if (!document)
        return std::nullopt;
    out.media_id = std::to_string(document->id);
    const std::string& attribute = document->attributes.file_name;
    // The attribute gives the extension even when the caption gives the name. "archive.tar.gz"
    // yields "gz"; "notes." yields "", which sends it on to the name check further down.
    if (const auto dot = attribute.rfind('.'); dot != std::string::npos)
        out.ext = attribute.substr(dot + 1);
    std::string name;
    if (!caption_name.empty()) {
        name = std::string(caption_name);
    } else if (!attribute.empty()) {
        name = attribute;
        // Underscores become spaces only in a name that comes from the attribute; a caption name
        // keeps its own.
        std::replace(name.begin(), name.end(), '_', ' ');
    } else {
        name = "file_" + out.media_id;
    }
    if (out.ext.empty()) {
        // Without an attribute extension the name may give one ("Report.PDF"); a leading dot alone does not.
        std::string shortened = without_trailing_dots(name);
        // "Report.PDF.." is first shortened to "Report.PDF", whose dot at 6 gives "PDF", and the
        // shortened name replaces the long one. ".bashrc" has its dot at 0, so ext stays empty and
        // the name is left alone.
        const auto dot = shortened.rfind('.');
        if (dot != std::string::npos && dot > 0 && dot + 1 < shortened.size()) {
            out.ext = shortened.substr(dot + 1);
            out.ext_from_name = true;
            name = std::move(shortened);
        }
    }
    out.file_name = storage::sanitize_filename(name);
    // A negative size is stored as 0.
    out.size = std::max<std::int64_t>(document->size, 0);
    return out;
}

std::vector<std::string> caption_path_segments(std::string_view caption)
{
    const std::string path = file_manager::extract_path_from_caption(caption);
    std::vector<std::string> out;
    std::size_t begin = 0;
    // Reaching begin == size is allowed: after "A/B/" the last round sees an empty piece, drops it
    // and ends. The limit counts names kept, so dropped pieces use up none of it.
    while (begin <= path.size() && out.size() < kCaptionMaxSegments) {
        const auto end = path.find_first_of("/\\", begin);
        const auto piece = std::string_view(path).substr(begin, end == std::string::npos ? end : end - begin);
        std::string name = storage::sanitize_filename(text::trim_unicode(piece));
        // The check follows the cleaning, so a piece that only becomes empty or a dot name by
        // trimming or sanitizing is dropped too.
        if (!name.empty() && name != "." && name != ".." && name != "unnamed_file")
            out.push_back(storage::settings::utf8_prefix(name, kCaptionSegmentChars));
        // Leaving here matters because npos + 1 wraps to 0 and would start again at the first
        // piece.
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    return out;
}

std::vector<std::string> scan_channel_ids(std::string_view channel_id, bool saved_messages)
{
    const auto id = text::trim_unicode(channel_id);
    // A blank id gives an empty list, which the index queries take as "no rows".
    if (id.empty())
        return {};
    if (saved_messages)
        return {std::string(id)};
    return storage::channel_id_variants(id);
}

nlohmann::json ScanStats::to_json() const
{
    // multipart_groups is a set, so adding the same (base name, total) pair again does not raise
    // the reported number.
    return nlohmann::json{{"scanned", scanned},
                          {"media", media},
                          {"already_active", already_active},
                          {"imported", imported},
                          {"photos", photos},
                          {"documents", documents},
                          {"unsupported_media", unsupported_media},
                          {"multipart_parts", multipart_parts},
                          {"multipart_groups", multipart_groups.size()},
                          {"caption_paths", caption_paths},
                          {"folders_created", folders_created},
                          {"path_relinked", path_relinked},
                          {"saved_on_db", saved_on_db},
                          {"save_on_db_errors", save_on_db_errors}};
}

std::string scan_summary(std::string_view channel_text, const ScanStats& s)
{
    const auto n = [](std::int64_t value) {
        return std::to_string(value);
    };
    // The order of this list is the order of the text, and the empty second entry makes the blank
    // line below the channel.
    const std::vector<std::string> lines{
        std::string(channel_text),
        "",
        "Scansione accurata completata.",
        "Messaggi letti: " + n(s.scanned),
        "Messaggi con media: " + n(s.media),
        "Gia' presenti nel file system Quiverly: " + n(s.already_active),
        "Importati nella cartella scelta: " + n(s.imported),
        "Foto importate: " + n(s.photos),
        "Documenti importati: " + n(s.documents),
        "Parti multipart viste/importate: " + n(s.multipart_parts) + " in " +
            n(static_cast<std::int64_t>(s.multipart_groups.size())) + " gruppi",
        "Caption Path viste: " + n(s.caption_paths),
        "Cartelle create da caption: " + n(s.folders_created),
        "File gia' presenti riallineati: " + n(s.path_relinked),
        "File SaveOnDb salvati nel DB: " + n(s.saved_on_db),
        "Errori SaveOnDb: " + n(s.save_on_db_errors),
        "Media non supportati: " + n(s.unsupported_media),
    };
    std::string out;
    // The newline goes before every line but the first, so the text does not end in one.
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i == 0 ? "" : "\n") + lines[i];
    return out;
}

// Names are compared exactly. A refusal with no text of its own falls through to the general scan
// error, which carries the exception's what().
std::string rpc_failure_text(const mtproto::RpcError& failure, const nlohmann::json& translations)
{
    const std::string& name = failure.name();
    if (name == "USERNAME_NOT_OCCUPIED")
        return translated(translations, "username_not_occupied", "Il nome utente del canale non esiste.");
    if (name == "CHANNEL_INVALID")
        return translated(translations, "channel_invalid", "ID o nome del canale non valido.");
    // With 30 seconds the fallback reads "Attesa forzata: 30 secondi."; a refusal that states no
    // duration shows 0. A translation without "{seconds}" is used unchanged.
    if (name == "FLOOD_WAIT")
        return with_placeholder(translated(translations, "flood_wait", "Attesa forzata: {seconds} secondi."),
                                "seconds",
                                std::to_string(failure.seconds().value_or(0)));
    if (name == "CHANNEL_PRIVATE")
        return translated(
            translations, "channel_private", "Impossibile accedere al canale: privato o non membro.");
    return scan_error_text(failure.what(), translations);
}

std::string scan_error_text(std::string_view detail, const nlohmann::json& translations)
{
    // The template is chosen first and the detail inserted afterwards, so the detail is never used
    // as a key or a template.
    return with_placeholder(
        translated(translations, "scan_error", "Errore nella scansione del canale: {error}"),
        "error",
        detail);
}

} // namespace qv::channels
