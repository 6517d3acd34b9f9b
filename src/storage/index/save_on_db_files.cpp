/*
 * Decides which files get a copy inside the database and stores that copy in their files rows. One
 * half is pure text work: reading and writing the caption marker, normalizing extension lists,
 * matching file names and cleaning the name to be saved. The other half runs from a file on disk
 * through read_file_blob to register_saved_bytes, which readies the columns, checks two size
 * limits, brings the lookup hashes up to date, finds the rows and writes the blob. The configured
 * size limit is read from the environment at each use.
 */
#include "storage/index/save_on_db_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <system_error>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "base/env.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "storage/data_root.h"
#include "storage/index/index_names.h"
#include "storage/index/row_lookup.h"
#include "storage/index/table_columns.h"
#include "storage/index/write_scope.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::index {

namespace {

namespace fc = files_col;

constexpr std::size_t kMaxExtensionLength = 25;
constexpr std::size_t kMaxSavedFilenameChars = 180;

struct SavedColumn
{
    std::string_view name;
    std::string_view declaration;
};

// SQLite adds a NOT NULL column only with a non-null default, hence DEFAULT 0; the other columns
// start as NULL on old rows.
constexpr std::array kSavedColumns = {
    SavedColumn{fc::kSaveOnDb, "INTEGER NOT NULL DEFAULT 0"},
    SavedColumn{fc::kSavedLocalPath, "TEXT"},
    SavedColumn{fc::kSavedBlob, "BLOB"},
    SavedColumn{fc::kSavedMime, "TEXT"},
    SavedColumn{fc::kSavedFilename, "TEXT"},
    SavedColumn{fc::kSavedSize, "INTEGER NOT NULL DEFAULT 0"},
    SavedColumn{fc::kSavedAt, "TEXT"},
};

// Consumes `word` (ASCII, any letter case) at the front of `text`.
bool eat_word(std::string_view& text, std::string_view word)
{
    // word must already be lower case, as only text is folded. No word boundary is checked:
    // "saveondbx" passes here and fails at the caller's test for ':'.
    if (text.size() < word.size() || qv::text::to_lower_ascii(text.substr(0, word.size())) != word) {
        return false;
    }
    text.remove_prefix(word.size());
    return true;
}

// The marker must fill the line. "  SaveOnDb : TRUE " loses its outer spaces, the word and the
// colon, which leaves "TRUE" and matches; "saveondb: true please" does not.
bool line_is_marker(std::string_view line)
{
    line = qv::text::trim_ascii(line);
    if (!eat_word(line, "saveondb")) {
        return false;
    }
    line = qv::text::trim_ascii(line);
    if (line.empty() || line.front() != ':') {
        return false;
    }
    line.remove_prefix(1);
    line = qv::text::trim_ascii(line);
    return qv::text::to_lower_ascii(line) == "true";
}

// ".JPG" gives "jpg". "..." gives nothing because no text is left, and "tar.gz" because of its
// inner dot. The length limit applies after the leading dots are gone.
std::optional<std::string> normalize_extension(std::string_view item)
{
    std::string ext = qv::text::to_lower_ascii(qv::text::trim_ascii(item));
    ext.erase(0, ext.find_first_not_of('.') == std::string::npos ? ext.size() : ext.find_first_not_of('.'));
    if (ext.empty() || ext.size() > kMaxExtensionLength) {
        return std::nullopt;
    }
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (!alnum(ext.front())) {
        return std::nullopt;
    }
    for (const char c : ext) {
        if (!alnum(c) && c != '_' && c != '+' && c != '-') {
            return std::nullopt;
        }
    }
    return ext;
}

// The extension of a name as splitext sees it: none for a name whose only dots lead it.
std::string extension_of_name(std::string_view file_name)
{
    if (const auto slash = file_name.find_last_of("/\\"); slash != std::string_view::npos) {
        file_name.remove_prefix(slash + 1);
    }
    // ".bashrc" has first_real 1 and its last dot at 0, so it has no extension; "b.tar.GZ" has its
    // last dot at 5, which gives "gz".
    const auto first_real = file_name.find_first_not_of('.');
    if (first_real == std::string_view::npos) {
        return {};
    }
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot < first_real) {
        return {};
    }
    return qv::text::to_lower_ascii(file_name.substr(dot + 1));
}

// Control characters and those Windows forbids in names. Slashes are absent because
// safe_saved_filename cuts the path first. The unsigned type keeps UTF-8 bytes from 128 up from
// comparing as less than 32.
bool unsafe_filename_char(unsigned char c)
{
    return c < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

} // namespace

const std::vector<std::string>& default_save_on_db_extensions()
{
    // Entries must be in normalized form (lower case, no dot): file_matches_extensions compares
    // against them as they are.
    static const std::vector<std::string> kDefaults = {"jpg", "jpeg", "png", "webp", "nfo", "json"};
    return kDefaults;
}

bool caption_has_save_on_db(std::string_view caption)
{
    while (true) {
        const auto end = caption.find('\n');
        // With no newline left, end is npos and substr takes the rest, so the last line is tested
        // before the loop ends.
        if (line_is_marker(caption.substr(0, end))) {
            return true;
        }
        if (end == std::string_view::npos) {
            return false;
        }
        caption.remove_prefix(end + 1);
    }
}

// Turns "\r\n" and a lone "\r" into "\n", trims the end, and adds the marker on its own line
// unless one is present. "Trip\rRome" becomes "Trip\nRome", then "\n" and the marker. With enabled
// false, a marker already in the caption stays.
std::string ensure_save_on_db_caption(std::string_view caption, bool enabled)
{
    std::string text;
    text.reserve(caption.size() + kSaveOnDbMarker.size() + 1);
    for (std::size_t i = 0; i < caption.size(); ++i) {
        if (caption[i] == '\r') {
            text.push_back('\n');
            if (i + 1 < caption.size() && caption[i + 1] == '\n') {
                ++i;
            }
        } else {
            text.push_back(caption[i]);
        }
    }
    while (!text.empty() && qv::text::is_ascii_blank(text.back())) {
        text.pop_back();
    }
    // Tested on the rewritten text: caption_has_save_on_db splits at "\n" only, so in the raw
    // caption it would miss a marker that follows a lone "\r".
    if (enabled && !caption_has_save_on_db(text)) {
        if (!text.empty()) {
            text.push_back('\n');
        }
        text += kSaveOnDbMarker;
    }
    return text;
}

std::vector<std::string> normalize_extensions(const std::vector<std::string>& items)
{
    std::vector<std::string> out;
    for (const auto& item : items) {
        // The first spelling wins and the input order stays: {".JPG", "png", "jpg"} gives {"jpg",
        // "png"}. Rejected items are dropped without an error.
        if (auto ext = normalize_extension(item);
            ext && std::find(out.begin(), out.end(), *ext) == out.end()) {
            out.push_back(std::move(*ext));
        }
    }
    return out;
}

std::vector<std::string> normalize_extensions(std::string_view text)
{
    std::vector<std::string> items;
    std::string current;
    for (const char c : text) {
        if (c == ',' || c == ';' || qv::text::is_ascii_blank(c)) {
            if (!current.empty()) {
                items.push_back(std::move(current));
                // A moved-from string has unspecified content, so it is emptied before the next
                // item.
                current.clear();
            }
        } else {
            current.push_back(c);
        }
    }
    // The last item has no separator after it to push it.
    if (!current.empty()) {
        items.push_back(std::move(current));
    }
    return normalize_extensions(items);
}

bool file_matches_extensions(std::string_view file_name,
                             std::string_view ext_value,
                             const std::vector<std::string>& extensions)
{
    auto wanted = normalize_extensions(extensions);
    // An empty list, or one whose items are all rejected, means the defaults, so it cannot stand
    // for "match nothing".
    if (wanted.empty()) {
        wanted = default_save_on_db_extensions();
    }
    std::string ext = qv::text::to_lower_ascii(qv::text::trim_ascii(ext_value));
    ext.erase(0, std::min(ext.find_first_not_of('.'), ext.size()));
    // The name counts only when ext_value is blank: "x.txt" with ".PNG" compares "png", while
    // "Cover.JPG" with no value compares "jpg".
    if (ext.empty()) {
        ext = extension_of_name(file_name);
        ext.erase(std::remove(ext.begin(), ext.end(), '.'), ext.end());
    }
    return !ext.empty() && std::find(wanted.begin(), wanted.end(), ext) != wanted.end();
}

// "C:\tmp\a<>b?.jpg" becomes "a<>b?.jpg" once the path is cut, then "a_b_.jpg", as a run of
// refused characters yields one underscore. The fallback is returned uncleaned, so the caller must
// pass a usable name.
std::string safe_saved_filename(std::string_view name, std::string_view fallback)
{
    std::string text(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    if (const auto slash = text.rfind('/'); slash != std::string::npos) {
        text.erase(0, slash + 1);
    }
    text = std::string(qv::text::trim_ascii(text));
    std::string cleaned;
    for (std::size_t i = 0; i < text.size();) {
        if (unsafe_filename_char(static_cast<unsigned char>(text[i]))) {
            while (i < text.size() && unsafe_filename_char(static_cast<unsigned char>(text[i]))) {
                ++i;
            }
            cleaned.push_back('_');
        } else {
            cleaned.push_back(text[i++]);
        }
    }
    // Names such as "..." or "dir/" have nothing left at this point and take the fallback.
    const auto first = cleaned.find_first_not_of(" .");
    if (first == std::string::npos) {
        return std::string(fallback);
    }
    cleaned = cleaned.substr(first, cleaned.find_last_not_of(" .") - first + 1);
    // Cut by code points, so a multi-byte UTF-8 character is not split.
    cleaned = text::first_code_points(cleaned, kMaxSavedFilenameChars);
    return cleaned.empty() ? std::string(fallback) : cleaned;
}

std::int64_t max_blob_size()
{
    const auto text = env_text("QUIVERLY_SAVE_ON_DB_MAX_BYTES");
    std::int64_t value = kDefaultMaxBlobBytes;
    if (text) {
        const auto trimmed = qv::text::trim_ascii(*text);
        // Whole decimal numbers only ("12.5" and "abc" mean the default).
        const bool digits = !trimmed.empty() &&
                            std::all_of(trimmed.begin() + ((trimmed[0] == '-' || trimmed[0] == '+') ? 1 : 0),
                                        trimmed.end(),
                                        [](char c) { return c >= '0' && c <= '9'; }) &&
                            trimmed.find_first_of("0123456789") != std::string_view::npos;
        // A lone sign passes all_of on an empty range; the find_first_of test in digits keeps it
        // out.
        if (digits) {
            value = parse_int_clamped(trimmed, kDefaultMaxBlobBytes, kMinMaxBlobBytes, kMaxMaxBlobBytes);
        }
    }
    return std::clamp(value, kMinMaxBlobBytes, kMaxMaxBlobBytes);
}

bool add_saved_blob_columns(sqlite::Database& db)
{
    bool added = false;
    for (const auto& column : kSavedColumns) {
        // The call stands left of the ||. The other way round, the first column added would
        // short-circuit the rest and leave them uncreated.
        added = sqlite::add_column_if_missing(db, table::kFiles, column.name, column.declaration) || added;
    }
    return added;
}

Result<void> ensure_files_schema(sqlite::Database& db)
{
    try {
        // Columns first, since the index names save_on_db. That index is also the successor of
        // idx_files_save_on_db_parent in retired_indexes(), so name and columns must agree in both
        // places.
        add_saved_blob_columns(db);
        sqlite::kept_statement(
            db, "CREATE INDEX IF NOT EXISTS idx_files_parent_save_on_db ON files(parent_id, save_on_db)")
            ->exec();
        return ok_result();
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<FileBlob> read_file_blob(const std::filesystem::path& source_path)
{
    const auto path = expand_user(source_path.string());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return Error{ErrorCode::not_found, fmt::format("File non trovato: {}", path.string())};
    }
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
    // On failure file_size returns its largest value, which the cast turns into -1; that would
    // slip under the limit, so ec is tested first.
    if (ec) {
        return Error{ErrorCode::io, fmt::format("{}: {}", path.string(), ec.message())};
    }
    const auto limit = max_blob_size();
    // Checked before the buffer is allocated, so an oversized file is not loaded.
    if (size > limit) {
        return Error{ErrorCode::invalid_argument,
                     fmt::format("File troppo grande per SaveOnDb ({} byte, limite {} byte)", size, limit)};
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // A file that shrank after its size was taken gives a short read and ends as an io error. An
    // empty file reads zero bytes and succeeds.
    if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        return Error{ErrorCode::io, fmt::format("Lettura non riuscita: {}", path.string())};
    }
    return FileBlob{std::move(bytes), size};
}

Result<std::optional<SavedCopy>> register_saved_bytes(sqlite::Database& db,
                                                      const IdentifierKeys& keys,
                                                      const ChannelRef& channel,
                                                      const MessageRef& message,
                                                      std::string_view file_name,
                                                      std::string_view data,
                                                      std::string_view mime)
{
    QV_TRY_VOID(ensure_files_schema(db));
    const auto size = static_cast<std::int64_t>(data.size());
    const auto limit = max_blob_size();
    if (size > limit) {
        return Error{ErrorCode::invalid_argument,
                     fmt::format("Blob troppo grande per SaveOnDb ({} byte, limite {} byte)", size, limit)};
    }
    // SQLite refuses a value (and a row) longer than its length limit; say so instead of a bind failure.
    const auto sqlite_limit =
        static_cast<std::int64_t>(sqlite3_limit(db.getHandle(), SQLITE_LIMIT_LENGTH, -1));
    const auto too_big = [&] {
        return Error{ErrorCode::invalid_argument,
                     fmt::format("Blob troppo grande per il database ({} byte, limite SQLite {} byte)",
                                 size,
                                 sqlite_limit)};
    };
    // The row's other columns need room too, so a blob of exactly the limit cannot fit. Passing -1
    // to sqlite3_limit only reads the limit.
    if (size >= sqlite_limit) {
        return too_big();
    }
    const auto safe_name = safe_saved_filename(file_name);
    try {
        // Encrypted identifiers differ on every write: the row is found through its lookup hash.
        if (keys.on() && !lookup_hashes_current(db, keys)) {
            QV_TRY_VOID(write_scope(db, "saved_blob_lookup", [&](sqlite::Database& conn) {
                ensure_lookup_hashes_in_conn(conn, keys);
            }));
        }
        const auto rows = find_file_rowids(db, keys, channel.value, message.value);
        // A pair without a row is no error: the caller gets an empty optional and nothing is
        // stored.
        if (rows.empty()) {
            return std::optional<SavedCopy>{};
        }
        SQLite::Statement update(
            db,
            "UPDATE files SET save_on_db = 1, saved_blob = ?, saved_mime = ?, saved_filename = ?,"
            " saved_local_path = NULL, saved_size = ?, saved_at = datetime('now') WHERE rowid = ?");
        // An empty payload is an empty blob, never NULL: it still counts as a stored copy.
        static constexpr char kEmpty = 0;
        for (const auto rowid : rows) {
            // SQLite refuses new bindings on a statement that has been stepped until it is reset.
            update.reset();
            // An empty view may have a null data pointer, which SQLite would bind as NULL; hence
            // the address of kEmpty with length 0. The cast to int cannot overflow, as size is
            // below sqlite_limit, itself an int.
            update.bind(1,
                        data.empty() ? static_cast<const void*>(&kEmpty) : data.data(),
                        static_cast<int>(data.size()));
            update.bind(2, std::string(mime));
            update.bind(3, safe_name);
            update.bind(4, static_cast<int64_t>(size));
            update.bind(5, rowid);
            update.exec();
        }
    } catch (const SQLite::Exception& e) {
        // Extended result codes keep the primary code in the low byte. A blob just under the limit
        // can still fail here because of the row's other columns.
        if ((e.getErrorCode() & 0xff) == SQLITE_TOOBIG) {
            return too_big();
        }
        return sqlite::to_error(e);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return std::optional<SavedCopy>{SavedCopy{size, safe_name}};
}

Result<std::optional<SavedCopy>> register_saved_bytes(sqlite::Database& db,
                                                      const ChannelRef& channel,
                                                      const MessageRef& message,
                                                      std::string_view file_name,
                                                      std::string_view data,
                                                      std::string_view mime)
{
    return register_saved_bytes(db, IdentifierKeys::current(), channel, message, file_name, data, mime);
}

Result<std::optional<SavedCopy>> register_saved_file(sqlite::Database& db,
                                                     const ChannelRef& channel,
                                                     const MessageRef& message,
                                                     const std::filesystem::path& source_path,
                                                     std::string_view file_name)
{
    // Reads and size-checks the file before the schema is touched. The stored name comes from
    // file_name, not from the source path.
    QV_TRY(auto blob, read_file_blob(source_path));
    return register_saved_bytes(db, channel, message, file_name, blob.bytes, "");
}

} // namespace qv::storage::index
