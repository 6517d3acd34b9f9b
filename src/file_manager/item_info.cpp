/*
 * Builds the content of the file, multipart and folder information dialogs from index rows. The
 * two entry points, read_file_info and read_folder_info, open read-only connections through
 * helpers, gather a record plus a navigation path, and hand these to builders that only format. A
 * file request is first tried as a multipart set; when that gives no group, the single files row
 * is read instead. Values travel as optional text, so an absent or unparsable value can still be
 * shown or replaced by a fallback. Nothing is cached here: each request reads the index again.
 */
#include "file_manager/item_info.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/text/ascii.h"
#include "file_manager/live_totals.h"
#include "file_manager/navigation.h"
#include "storage/formats/caption_format.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/multipart_lookup.h"
#include "storage/index/row_lookup.h"
#include "storage/sqlite/connection.h"

namespace qv::file_manager {

namespace {

using nlohmann::json;

// Stands in for the channel title whenever the context carries an empty one, so the "Canale" row
// and the subtitle are never left blank.
constexpr char kNotCached[] = "(non trovato nella cache locale)";
// Channel id that marks a listed item as a whole set and not one message; multipart_group_for_info
// compares against it exactly.
constexpr char kMultipartChannel[] = "qvmulti";

auto logger()
{
    return log::get("frontend.filemanager_gui");
}

// Accepts the text only if all of it, after trimming, is one finite number. strtod also takes
// forms such as "1e3", which gives 1000, while "12 MB" is refused because parsing stops before the
// end.
std::optional<double> number_of(std::string_view text)
{
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string trimmed(text::trim_ascii(text));
    if (trimmed.empty())
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(trimmed.c_str(), &end);
    // The end check refuses trailing text; isfinite refuses "inf", "nan" and values that overflow
    // a double, so callers can compare and divide without those cases.
    if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string two_decimals(double value, const char* unit)
{
    char out[64];
    std::snprintf(out, sizeof out, "%.2f %s", value, unit);
    return out;
}

// Folds three cases into "": column missing, column NULL, and column holding empty text. Use the
// row directly where NULL must stay distinct.
std::string value_of(const InfoRow& row, const std::string& key)
{
    const auto it = row.find(key);
    return it == row.end() || !it->second ? std::string() : *it->second;
}

// The fallback also replaces a column that is present but empty, not just a missing record or a
// NULL. Text made only of blanks counts as a value and is kept.
std::string value_or(const std::optional<InfoRow>& row, const std::string& key, const std::string& fallback)
{
    const std::string value = row ? value_of(*row, key) : std::string();
    return value.empty() ? fallback : value;
}

// Takes what follows the last dot: "a.tar.gz" gives "gz". A name whose only dot is the first
// character, such as ".profile", has no extension, and "name." gives "".
std::string extension_without_dot(std::string_view name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return std::string(name.substr(dot + 1));
}

std::string blank_dash(const std::string& value)
{
    return value.empty() ? "-" : value;
}

// Strings are returned without JSON quotes, since dump() would add them; numbers, booleans, arrays
// and objects come out as JSON text, so 5 gives "5".
std::string json_text(const json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

/// A media size row: a whole number of bytes (negative as 0), one decimal up to TB; none otherwise.
std::optional<std::string> media_size(const std::string& value)
{
    const std::string trimmed(text::trim_ascii(value));
    if (trimmed.empty())
        return std::nullopt;
    char* end = nullptr;
    // Integer parsing makes this stricter than format_size_text: "12.5" leaves ".5" unread and
    // gives none. A number too large for long long saturates at its maximum and is still shown.
    long long n = std::strtoll(trimmed.c_str(), &end, 10);
    if (end != trimmed.c_str() + trimmed.size())
        return std::nullopt;
    n = std::max(0LL, n);
    if (n < 1024)
        return std::to_string(n) + " B";
    static constexpr std::array<const char*, 4> kUnits{"KB", "MB", "GB", "TB"};
    double size = static_cast<double>(n) / 1024.0;
    std::size_t unit = 0;
    // The loop stops at the last unit, so the array is never indexed past its end and very large
    // sizes simply grow in TB. For 1536 no pass is needed: 1536 / 1024 = 1.5, giving "1.5 KB (1536
    // byte)".
    while (size >= 1024.0 && unit + 1 < kUnits.size()) {
        size /= 1024.0;
        ++unit;
    }
    char out[64];
    std::snprintf(out, sizeof out, "%.1f %s (%lld byte)", size, kUnits[unit], n);
    return std::string(out);
}

// The conversion yields either a number or a text; the text alternative is shown as it stands, so
// an id that has no numeric form still appears in the dialog. Expects an already decoded
// identifier.
std::string client_channel_form(const std::string& channel)
{
    const auto peer = storage::mtproto_channel_id(channel);
    if (const auto* number = std::get_if<std::int64_t>(&peer))
        return std::to_string(*number);
    return std::get<std::string>(peer);
}

// Puts line breaks between fields and none at the end; the file and multipart builders rely on
// this when they append their own blank line and headings.
std::string lines_of(const std::vector<InfoField>& fields)
{
    std::string out;
    for (const auto& field : fields) {
        if (!out.empty())
            out += '\n';
        out += field.label + ": " + field.value;
    }
    return out;
}

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_ascii(text));
}

/// A read-only connection to the index: the dialogs never write.
Result<std::unique_ptr<storage::sqlite::Database>> open_reader(const IndexRef& index)
{
    storage::sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    return storage::sqlite::open(index.db_path, options);
}

} // namespace

std::string format_size_text(const std::optional<std::string>& value)
{
    if (!value)
        return {};
    const auto n = number_of(*value);
    if (!n)
        return *value;
    const double size = *n;
    // Negative numbers also land here and stay in bytes: "-5" gives "-5 B". The cast drops any
    // fraction, so "1023.9" gives "1023 B".
    if (size < 1024)
        return std::to_string(static_cast<long long>(size)) + " B";
    // The unit is picked before rounding, so a value just under a limit keeps the smaller unit:
    // 1048575 / 1024 rounds to "1024.00 KB", not "1.00 MB".
    if (size < 1048576.0)
        return two_decimals(size / 1024.0, "KB");
    if (size < 1073741824.0)
        return two_decimals(size / 1048576.0, "MB");
    if (size < 1099511627776.0)
        return two_decimals(size / 1073741824.0, "GB");
    if (size < 1125899906842624.0)
        return two_decimals(size / 1099511627776.0, "TB");
    return two_decimals(size / 1125899906842624.0, "PB");
}

std::optional<std::int64_t> safe_int(const std::optional<std::string>& value)
{
    if (!value)
        return std::nullopt;
    const auto n = number_of(*value);
    // The bound sits just under the largest 64-bit integer (about 9.223e18), because casting a
    // double outside the integer range is undefined behaviour.
    if (!n || std::fabs(*n) > 9.2e18)
        return std::nullopt;
    // The value has passed through a double, so whole numbers above 2^53 may come back slightly
    // changed. "12.9" gives 12 and "-3.7" gives -3.
    return static_cast<std::int64_t>(std::trunc(*n));
}

// Cuts to a whole number first so both halves describe the same count: "1536.7" gives "1.50 KB
// (1536 byte)". Text such as "1,2 MB" does not parse and is shown unchanged.
std::string format_size_with_bytes(const std::optional<std::string>& value)
{
    const auto n = safe_int(value);
    if (!n)
        return value.value_or("");
    return format_size_text(std::to_string(*n)) + " (" + std::to_string(*n) + " byte)";
}

// Merges two sources into one JSON object, then emits rows in a fixed order. An empty result means
// that neither source describes media, and the callers then add no rows.
std::vector<InfoField> media_info_projection(std::string_view caption, std::string_view additional_info)
{
    const storage::MediaCaption parsed = storage::parse_caption(caption);
    // The code below looks up keys and iterates by name, so anything but an object is replaced by
    // an empty one.
    json fields = parsed.metadata();
    if (!fields.is_object())
        fields = json::object();
    // With exceptions turned off, malformed or empty text gives a discarded value, which is not an
    // object; bad additional info therefore just leaves the caption's fields in use.
    const json stored = json::parse(additional_info.begin(), additional_info.end(), nullptr, false);
    if (stored.is_object()) {
        // A key counts only when its value is an object. If "quiverly_media" holds a string, for
        // instance, the gallery object still gets its chance.
        const char* key = stored.contains("quiverly_media") && stored["quiverly_media"].is_object()
                              ? "quiverly_media"
                          : stored.contains("quiverly_gallery") && stored["quiverly_gallery"].is_object()
                              ? "quiverly_gallery"
                              : nullptr;
        if (key != nullptr) {
            // The stored object is the base and the caption is laid over it. Null and empty
            // caption values are skipped so they cannot erase stored ones: stored {size: 10,
            // album_name: "A"} with caption {size: "", album_name: "B"} gives size 10 and album
            // "B".
            json base = stored[key];
            for (const auto& [name, value] : fields.items())
                if (!value.is_null() && !(value.is_string() && value.get<std::string>().empty()))
                    base[name] = value;
            fields = std::move(base);
        }
    }
    // A caption recognised as media goes on even without metadata, since its own parsed values can
    // still fill rows.
    if (fields.empty() && !parsed.is_media())
        return {};
    // Looks in the merged object first, then in the parsed caption. A key present with null or ""
    // does not stop the search.
    const auto field = [&](const char* key) {
        if (fields.contains(key)) {
            std::string text = json_text(fields[key]);
            if (!text.empty())
                return text;
        }
        return parsed.value(key);
    };
    std::vector<InfoField> out;
    // Drops rows whose value is blank, so the dialog shows just what is known. Trimming is used
    // for the test alone; the value is stored as given.
    const auto add = [&out](const char* label, const std::string& value) {
        if (!trimmed(value).empty())
            out.push_back({label, value});
    };
    add("Quiverly-Media", field("schema_version"));
    // For file name and path the order is reversed: the caption's parsed value wins over the
    // merged object.
    add("FileName protocollo", parsed.file_name.empty() ? field("file_name") : parsed.file_name);
    add("Device-Name", field("device_name"));
    add("Device-ID", field("device_id"));
    add("Stable-ID", field("stable_id"));
    add("Percorso backup", parsed.path.empty() ? field("relative_path") : parsed.path);
    add("Original-Path", field("original_path"));
    // With both parts the row reads "name (id)"; with one, that one stands alone.
    const std::string album_id = field("album_id"), album_name = field("album_name");
    if (!album_id.empty() || !album_name.empty())
        add("Album",
            !album_id.empty() && !album_name.empty() ? album_name + " (" + album_id + ")"
                                                     : (album_name.empty() ? album_id : album_name));
    // Built like the album, plus the type after a separator. A collection type without id or name
    // produces no row.
    const std::string collection_id = field("collection_id"), collection_name = field("collection_name");
    if (!collection_id.empty() || !collection_name.empty()) {
        std::string text = collection_name.empty() ? collection_id : collection_name;
        if (!collection_id.empty() && !collection_name.empty())
            text += " (" + collection_id + ")";
        if (const std::string type = field("collection_type"); !type.empty())
            text += " · " + type;
        add("Raccolta", text);
    }
    add("MIME", field("mime_type"));
    add("Media type", field("media_type"));
    // A size that is missing or not a whole number gives no row, unlike the dialog's "Peso" row,
    // which shows such text unchanged.
    if (const auto size = media_size(field("size")))
        add("Dimensione file", *size);
    add("SHA256 intero", field("sha256"));
    add("Backup-ID", field("backup_id"));
    add("Multipart ID", field("multipart_id"));
    if (const auto size = media_size(field("part_size")))
        add("Dimensione parte", *size);
    std::int64_t index = parsed.part_index, total = parsed.part_total;
    // Index and total are replaced together, so they always come from the same source. If the
    // fields give total 5 but no readable index, the row says "0/5"; a total of 1 or less means no
    // multipart row.
    if (total <= 1) {
        index = safe_int(field("part_index")).value_or(0);
        total = safe_int(field("part_total")).value_or(0);
    }
    if (total > 1)
        add("Parte multipart", std::to_string(index) + "/" + std::to_string(total));
    add("SHA256 parte", field("part_sha256"));
    return out;
}

Result<std::optional<InfoRow>>
file_record_for_info(const IndexRef& index, std::string_view message_id, std::string_view channel_id)
{
    auto db = open_reader(index);
    if (!db.ok())
        return db.error();
    try {
        std::vector<std::string> columns;
        bool has_blob = false;
        // Reading the column list at run time lets the dialog follow the table's actual schema.
        // The blob column is kept out so its content is never copied into the row as text; only
        // its length is selected.
        SQLite::Statement info(**db, "PRAGMA table_info(files)");
        while (info.executeStep()) {
            const std::string name = info.getColumn(1).getString();
            if (name == "saved_blob")
                has_blob = true;
            else
                columns.push_back(name);
        }
        // Listed identifiers may be tokens, so both are decoded before the channel's forms are
        // derived from them.
        const std::string message = storage::index::plain_identifier(index.keys, message_id);
        const std::string channel = storage::index::plain_identifier(index.keys, channel_id);
        std::optional<std::int64_t> rowid;
        // Variants are tried in the order given and the first one with a match decides; if several
        // rows match, the first row id is used.
        for (const auto& variant : storage::channel_id_variants(channel)) {
            const auto found = storage::index::find_file_rowids(**db, index.keys, variant, message);
            if (!found.empty()) {
                rowid = found.front();
                break;
            }
        }
        // A listing that handed the stored texts themselves (tokens) still finds its row.
        if (!rowid && (message != message_id || channel != channel_id)) {
            // Runs only if decoding changed at least one identifier. The lookup then uses the
            // original texts with keys switched off, so they are matched as stored.
            const auto found = storage::index::find_file_rowids(
                **db, storage::index::IdentifierKeys::off(), channel_id, message_id);
            if (!found.empty())
                rowid = found.front();
        }
        if (!rowid)
            return std::optional<InfoRow>();
        std::string sql = "SELECT ";
        for (const auto& column : columns) {
            // Column names cannot be bound as parameters, so they are quoted, with inner quotes
            // doubled: a"b becomes "a""b".
            std::string quoted = "\"";
            for (char c : column)
                quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            sql += quoted + "\", ";
        }
        // Each column above ends with a comma, so one more expression must follow. The 0 fills
        // that place when the table has no blob column and keeps saved_blob_size in every row.
        sql += has_blob ? "LENGTH(saved_blob)" : "0";
        sql += " AS saved_blob_size FROM files WHERE rowid = ?";
        SQLite::Statement query(**db, sql);
        query.bind(1, *rowid);
        if (!query.executeStep())
            return std::optional<InfoRow>();
        InfoRow row;
        for (int i = 0; i < query.getColumnCount(); ++i) {
            const auto column = query.getColumn(i);
            // Result positions match the order of `columns`, and the one extra position at the end
            // is the blob size. Changing the SELECT order would put values under wrong names.
            const std::string name = i < static_cast<int>(columns.size())
                                         ? columns[static_cast<std::size_t>(i)]
                                         : std::string("saved_blob_size");
            // NULL stays an empty optional here, distinct from empty text; getString turns numeric
            // columns into text as well.
            row[name] = column.isNull() ? std::nullopt : std::optional<std::string>(column.getString());
        }
        return std::optional<InfoRow>(std::move(row));
    } catch (const std::exception& e) {
        return Error{ErrorCode::database, e.what()};
    }
}

Result<FolderRecord> folder_properties_record(const IndexRef& index, const FolderId& folder)
{
    auto db = open_reader(index);
    if (!db.ok())
        return db.error();
    FolderRecord out;
    // Set before the query so that a folder without an active row still comes back with its id,
    // zero counters and no error.
    out.id = folder.value;
    try {
        // The values below are read by position, so this column list and the indexes 0 to 8 must
        // change together.
        SQLite::Statement q(
            **db,
            "SELECT name, path, parent_folders, files_active_count, files_active_bytes, "
            "child_folders_active_count, subtree_files_active_count, subtree_files_active_bytes, "
            "subtree_folders_active_count FROM folders WHERE id = ? AND status = 'active'");
        q.bind(1, folder.value);
        if (!q.executeStep())
            return out;
        const auto text = [&](int i) {
            return q.getColumn(i).isNull() ? std::string() : q.getColumn(i).getString();
        };
        // NULL counters become 0, which folder_properties_content takes as a reason to count live.
        const auto number = [&](int i) {
            return q.getColumn(i).isNull() ? std::int64_t{0} : q.getColumn(i).getInt64();
        };
        out.name = text(0);
        out.path = text(1);
        out.parent_folders = text(2);
        out.files_active_count = number(3);
        out.files_active_bytes = number(4);
        out.child_folders_active_count = number(5);
        out.subtree_files_active_count = number(6);
        out.subtree_files_active_bytes = number(7);
        out.subtree_folders_active_count = number(8);
    } catch (const std::exception& e) {
        return Error{ErrorCode::database, e.what()};
    }
    return out;
}

InfoDialogContent file_info_content(const FileItemRef& item,
                                    const std::optional<InfoRow>& record,
                                    const FileInfoContext& context)
{
    // Without keys the identifiers are handled with encryption off, so the builder also works for
    // callers that have none.
    const auto keys = context.keys ? *context.keys : storage::index::IdentifierKeys::off();
    // Record values take precedence over the listed ones, which also lets the dialog be built with
    // no record at all. The stored form is kept beside the decoded one because both are shown.
    const std::string stored_channel = value_or(record, "channel_id", item.channel_id);
    const std::string stored_message = value_or(record, "message_id", item.message_id);
    const std::string channel = storage::index::plain_identifier(keys, stored_channel);
    const std::string message = storage::index::plain_identifier(keys, stored_message);
    const std::string name = value_or(record, "file_name", item.file_name);
    const std::string parent = value_or(record, "parent_id", context.current_folder);
    const std::string title = context.channel_title.empty() ? kNotCached : context.channel_title;
    std::string path = context.folder_path ? context.folder_path(parent) : std::string();
    // An unresolved path falls back to the raw folder id, so the "Cartella" row still identifies
    // the folder.
    if (path.empty())
        path = parent;
    // size_bytes when it says something (neither empty nor 0), else peso.
    const bool sized = record && safe_int(value_of(*record, "size_bytes")).value_or(0) != 0;
    // The first `at` cannot throw: `sized` is true only if size_bytes exists and parses to a
    // nonzero number. With size_bytes "0" and peso "2048" the row reads "2.00 KB (2048 byte)".
    const std::optional<std::string> size = sized                             ? record->at("size_bytes")
                                            : record && record->count("peso") ? record->at("peso")
                                                                              : std::nullopt;
    const std::string caption = value_or(record, "caption", "");
    const std::string additional = value_or(record, "additional_info", "");
    const std::optional<std::string> blob_size =
        record && record->count("saved_blob_size") ? record->at("saved_blob_size") : std::nullopt;
    const bool flag =
        record &&
        safe_int(record->count("save_on_db") ? record->at("save_on_db") : std::nullopt).value_or(0) != 0;
    // The marker alone does not prove that content exists; the blob must also have a length above
    // 0. With the marker set and length 0, the BLOB rows appear but say that it has not been
    // rebuilt.
    const bool saved = flag && safe_int(blob_size).value_or(0) > 0;

    InfoDialogContent out;
    out.window_title = "Info file";
    out.title = name;
    out.subtitle = title + " - Message ID " + message;
    auto& f = out.fields;
    // These fixed rows are added even if their value is empty, so their order stays stable; the
    // media and BLOB rows are the conditional ones.
    f.push_back({"Nome file", name});
    f.push_back({"Nome originale", value_or(record, "original_filename", name)});
    f.push_back({"Canale", title});
    f.push_back({"Channel ID salvato", stored_channel});
    f.push_back({"Channel ID Telegram", client_channel_form(channel)});
    f.push_back({"Message ID", message});
    // Under identifier encryption the stored form differs from the one Telegram knows: both are shown.
    if (stored_message != message)
        f.push_back({"Message ID salvato", stored_message});
    f.push_back({"Cartella", path});
    f.push_back({"Estensione", value_or(record, "ext", extension_without_dot(name))});
    f.push_back({"Tipo", value_or(record, "type", "")});
    f.push_back({"Peso", format_size_with_bytes(size)});
    f.push_back({"Data", value_or(record, "date", "")});
    f.push_back({"Stato", value_or(record, "status", "")});
    f.push_back({"File ID", value_or(record, "file_id", "")});
    f.push_back({"SHA256", value_or(record, "sha256", "")});
    for (auto& row : media_info_projection(caption, additional))
        f.push_back(std::move(row));
    if (flag) {
        // The recorded size is preferred and the measured blob length is the fallback. It is
        // displayed only when `saved` holds.
        const std::string stored_size = value_or(record, "saved_size", blob_size.value_or(""));
        f.push_back({"Salvato nel DB",
                     saved ? "Si, contenuto BLOB disponibile per sidecar STRM"
                           : "Marker presente, BLOB non ancora ricostruito"});
        f.push_back({"Nome BLOB", value_or(record, "saved_filename", name)});
        f.push_back({"Dimensione BLOB", saved ? format_size_with_bytes(stored_size) : "-"});
        f.push_back({"MIME BLOB", value_or(record, "saved_mime", "-")});
    }
    // The caption section is present even when empty, whereas additional info needs non-blank
    // text. The copied text carries both headings in either case.
    out.sections.push_back({"Caption", caption, 120});
    if (!trimmed(additional).empty())
        out.sections.push_back({"Additional info", additional, 90});
    out.copy_text = lines_of(f) + "\n\nCaption:\n" + caption + "\n\nAdditional info:\n" + additional;
    return out;
}

InfoDialogContent multipart_info_content(const FileItemRef& item,
                                         const storage::MultipartGroup& group,
                                         const FileInfoContext& context)
{
    const std::string name = !group.base_name.empty()  ? group.base_name
                             : !item.file_name.empty() ? item.file_name
                                                       : "multipart";
    // The group's own parent wins over the folder being shown; the fixed id covers the case where
    // both are empty.
    std::string parent = !group.parent_id.empty() ? group.parent_id : context.current_folder;
    if (parent.empty())
        parent = "0000000000";
    std::string path = context.folder_path ? context.folder_path(parent) : std::string();
    if (path.empty())
        path = parent;
    const auto n = static_cast<int>(group.parts.size());
    // Captions of blanks are passed over, so the media rows and the caption section come from the
    // first part that has something to say, which may not be part 1.
    std::string first_caption;
    for (const auto& part : group.parts)
        if (!trimmed(part.caption).empty()) {
            first_caption = part.caption;
            break;
        }
    std::string parts;
    int i = 0;
    // Numbering follows the order of group.parts, so the label "Parte 2/3" means second in that
    // list and is not read from a caption.
    for (const auto& part : group.parts) {
        ++i;
        parts += "Parte " + std::to_string(i) + "/" + std::to_string(n) + "\n";
        parts += "  Nome parte: " + blank_dash(part.file_name) + "\n";
        parts += "  Channel ID salvato: " + blank_dash(part.channel_id) + "\n";
        // An empty channel id is caught before conversion and shown as a dash.
        parts += "  Channel ID Telegram: " +
                 blank_dash(part.channel_id.empty() ? "" : client_channel_form(part.channel_id)) + "\n";
        parts += "  Message ID: " + blank_dash(part.message_id) + "\n";
        parts += "  Peso: " + blank_dash(format_size_with_bytes(std::to_string(part.size))) + "\n\n";
    }
    // Removes the blank line left after the last part, so the section and copied text end cleanly.
    parts = trimmed(parts);
    const std::string ext = group.ext();

    InfoDialogContent out;
    out.window_title = "Info file";
    out.title = name;
    out.subtitle =
        "Multipart virtuale - " + std::to_string(n) + " parti - Message ID " + group.virtual_message_id();
    auto& f = out.fields;
    f.push_back({"Nome file", name});
    f.push_back({"Nome originale", name});
    f.push_back({"Canale", "Multipart virtuale (" + std::to_string(n) + " parti)"});
    f.push_back({"Channel ID salvato", "qvmulti (virtuale)"});
    f.push_back({"Channel ID Telegram", "vedi parti multipart"});
    f.push_back({"Message ID", group.virtual_message_id()});
    f.push_back({"Cartella", path});
    // Strips a leading dot from the group's extension, ".zip" giving "zip", to match the
    // single-file dialog; an empty one is derived from the name.
    f.push_back({"Estensione",
                 !ext.empty() ? (ext.front() == '.' ? ext.substr(1) : ext) : extension_without_dot(name)});
    f.push_back({"Tipo", "multipart virtuale"});
    f.push_back({"Peso", format_size_with_bytes(std::to_string(group.total_size()))});
    f.push_back({"Parti", std::to_string(n)});
    // Only the caption is projected, so per-part rows such as the part number describe that one
    // part and not the set.
    for (auto& row : media_info_projection(first_caption, ""))
        f.push_back(std::move(row));
    // Height grows by 64 per part within 150 to 360: 2 parts give 128, raised to 150; 4 give 256;
    // 10 give 640, cut to 360.
    out.sections.push_back({"Parti Telegram", parts, std::max(150, std::min(360, 64 * n))});
    out.copy_text = lines_of(f) + "\n\nParti Telegram:\n" + parts;
    if (!first_caption.empty()) {
        out.sections.push_back({"Caption prima parte", first_caption, 120});
        out.copy_text += "\n\nCaption prima parte:\n" + first_caption;
    }
    return out;
}

InfoDialogContent
folder_properties_content(const std::string& item_name,
                          const FolderRecord& record,
                          const std::string& navigation_path,
                          const std::function<std::optional<std::pair<std::int64_t, std::int64_t>>()>& live,
                          const std::string& root_name)
{
    const std::string name = !record.name.empty() ? record.name : !item_name.empty() ? item_name : root_name;
    const std::string path = !navigation_path.empty() ? navigation_path
                             : !record.path.empty()   ? record.path
                                                      : record.id;
    std::int64_t files = record.subtree_files_active_count, bytes = record.subtree_files_active_bytes;
    // Both counters must be zero or less: two empty files give (2, 0) and need no recount. If
    // `live` is unset or returns none, the record's values stay. A live result of (3, 1536) shows
    // 3 files and "1.50 KB (1536 byte)". The subfolder count is never recounted here.
    if (files <= 0 && bytes <= 0 && live)
        if (const auto counted = live()) {
            files = counted->first;
            bytes = counted->second;
        }
    InfoDialogContent out;
    out.window_title = "Proprietà cartella";
    out.title = name;
    out.subtitle = path;
    out.fields = {
        {"Nome", name},
        {"Percorso", path},
        {"ID cartella", record.id},
        {"Cartella padre", record.parent_folders.empty() ? "-" : record.parent_folders},
        {"Peso totale ricorsivo", format_size_with_bytes(std::to_string(bytes))},
        {"File ricorsivi", std::to_string(files)},
        {"Sottocartelle ricorsive", std::to_string(record.subtree_folders_active_count)},
        {"Peso file diretti", format_size_with_bytes(std::to_string(record.files_active_bytes))},
        {"File diretti", std::to_string(record.files_active_count)},
        {"Sottocartelle dirette", std::to_string(record.child_folders_active_count)},
    };
    out.copy_text = lines_of(out.fields);
    out.width = 760;
    out.height = 500;
    out.min_width = 620;
    out.min_height = 420;
    return out;
}

Result<std::optional<storage::MultipartGroup>> multipart_group_for_info(const IndexRef& index,
                                                                        const FileItemRef& item)
{
    // rfind with position 0 tests the prefix only, without searching the rest. Either this prefix
    // or the special channel is enough.
    const bool virtual_id = item.message_id.rfind("qvmulti:", 0) == 0;
    // Ordinary files leave before a connection is opened, so the check costs little for them.
    if (item.channel_id != kMultipartChannel && !virtual_id)
        return std::optional<storage::MultipartGroup>();
    auto db = open_reader(index);
    if (!db.ok())
        return db.error();
    auto group = storage::index::fetch_group_from_db(**db, item.message_id, index.keys.cipher.get());
    if (!group.ok())
        return group.error();
    return std::optional<storage::MultipartGroup>(std::move(group).value());
}

Result<InfoDialogContent>
read_file_info(const IndexRef& index,
               const FileItemRef& item,
               const std::string& current_folder,
               const std::function<std::string(const std::string& bare_channel_id)>& channel_title)
{
    FileInfoContext context;
    context.current_folder = current_folder;
    // The context borrows `index` through this pointer and the lambda below, so it must not
    // outlive this call.
    context.keys = &index.keys;
    context.folder_path = [&index](const std::string& folder) {
        auto path = get_folder_navigation_path(index, FolderId{folder});
        // A failed path lookup becomes "", which the builders replace with the folder id; the
        // dialog still opens.
        return path.ok() ? *path : std::string();
    };
    // The set is tried first because such an item stands for several messages. An error is only
    // logged, and the item is then looked up as a plain file; a group that is found returns before
    // any title lookup.
    auto group = multipart_group_for_info(index, item);
    if (!group.ok())
        logger()->debug("Info multipart non risolvibile per {}: {}", item.file_name, group.error().message);
    else if (*group)
        return multipart_info_content(item, **group, context);
    auto record = file_record_for_info(index, item.message_id, item.channel_id);
    if (!record.ok())
        return record.error();
    // The title is looked up with the id stored in the row, decoded and reduced to its bare form,
    // so the listed id matters only if the row lacks one.
    const std::string stored_channel = value_or(*record, "channel_id", item.channel_id);
    const std::string bare =
        storage::bare_channel_id(storage::index::plain_identifier(index.keys, stored_channel));
    // The callback may be unset, and an empty bare id is not looked up; both leave the title empty
    // and the "not cached" text appears.
    if (channel_title && !bare.empty())
        context.channel_title = channel_title(bare);
    return file_info_content(item, *record, context);
}

Result<InfoDialogContent>
read_folder_info(const IndexRef& index, const FolderId& folder, const std::string& item_name)
{
    // An empty id means the root folder, and this replacement must come before the record, path
    // and live count use it.
    const FolderId id = folder.value.empty() ? FolderId::root() : folder;
    auto record = folder_properties_record(index, id);
    if (!record.ok())
        return record.error();
    auto path = get_folder_navigation_path(index, id);
    // Runs only if the builder finds both recursive counters at zero, so the count is skipped for
    // other folders. A failure gives none and keeps the zeros. It captures locals by reference,
    // which is sound because it is called only during the builder call below.
    const auto live = [&]() -> std::optional<std::pair<std::int64_t, std::int64_t>> {
        auto totals = compute_folder_totals_live(index, id, true);
        if (!totals.ok())
            return std::nullopt;
        return std::pair(totals->files, totals->bytes);
    };
    // Only a failed record read fails the dialog; a path error passes "" and the builder moves on
    // to the record's path, then the id.
    return folder_properties_content(item_name, *record, path.ok() ? *path : std::string(), live);
}

} // namespace qv::file_manager
