/*
 * Names, describes and checks the files that make up a media database backup. The remote name
 * functions all start from one plain database name, which is then given ".gz", ".enc", a variant
 * marker or a patch or manifest ending, so a name that already carries a compression or encryption
 * ending can be passed in again. The caption functions turn their structs into "Key: value" text
 * under a header line. The rest validates a snapshot before use, writes gzipped JSON, makes the
 * private working folders and probes a database's schema. Nothing is shared between calls except
 * the logger, and failures come back as Result errors, or as false from the two schema probes.
 */
#include "media/publishing/formats.h"

#include <array>
#include <fstream>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/gzip_file.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "storage/media/media_db.h"

namespace qv::media::publishing {

namespace fs = std::filesystem;

namespace {

// Keep the two lists in step: each compressed suffix is a database suffix plus ".gz". A database
// suffix without its partner would be measured as length 0, and markers would then land after the
// extension instead of before it.
constexpr std::array<std::string_view, 3> kDbSuffixes = {".db", ".sqlite", ".sqlite3"};
constexpr std::array<std::string_view, 3> kCompressedSuffixes = {".db.gz", ".sqlite.gz", ".sqlite3.gz"};

log::Logger& logger()
{
    return *log::kept<"media_index_backup">();
}

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix. Only ASCII letters are folded.
bool ends_with_ci(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() &&
           text::to_lower_ascii(text.substr(text.size() - suffix.size())) == text::to_lower_ascii(suffix);
}

bool ends_with_db_suffix(std::string_view name)
{
    for (const auto suffix : kDbSuffixes)
        if (ends_with_ci(name, suffix))
            return true;
    return false;
}

/// The length of the compressed database suffix `name` ends in (0 for none).
std::size_t compressed_suffix_length(std::string_view name)
{
    // The longest first: ".sqlite3.gz" also ends in nothing shorter, but keep the rule explicit.
    for (auto it = kCompressedSuffixes.rbegin(); it != kCompressedSuffixes.rend(); ++it)
        if (ends_with_ci(name, *it))
            return it->size();
    return 0;
}

// Puts the marker between stem and extension: "media.db" becomes "media.db.gz", is cut at 5, and
// gives "media.no_music.db.gz". A marker already in the name is not looked for, so a marked name
// would get it twice.
std::string with_marker(std::string_view file_name, std::string_view marker)
{
    const std::string compressed = compressed_remote_name(file_name);
    const std::size_t cut = compressed.size() - compressed_suffix_length(compressed);
    return compressed.substr(0, cut) + std::string(marker) + compressed.substr(cut);
}

std::string flag(bool value)
{
    return value ? "1" : "0";
}

// Joins without a trailing line feed. Values go in unescaped, so one that held a line feed would
// read as a further field.
std::string lines(std::string_view header, const std::vector<std::pair<std::string_view, std::string>>& rows)
{
    std::string out(header);
    for (const auto& [key, value] : rows) {
        out += '\n';
        out += key;
        out += ": ";
        out += value;
    }
    return out;
}

// A COUNT(*) without GROUP BY yields one row even on an empty table, so the step's result needs no
// test. A missing table throws, so call this inside a try block.
std::int64_t count_of(storage::sqlite::Database& db, const char* sql)
{
    SQLite::Statement query(db, sql);
    query.executeStep();
    return query.getColumn(0).getInt64();
}

// `relative` must stay relative: with std::filesystem, joining an absolute path would replace the
// media root.
Result<fs::path> working_folder(const storage::media::MediaDb& media, const fs::path& relative)
{
    const fs::path folder = media.root() / relative;
    QV_TRY_VOID(ensure_directory(folder, kPrivateDirMode));
    return folder;
}

} // namespace

Result<std::string> file_sha256(const fs::path& file)
{
    QV_TRY(const auto digest, crypto::sha256_file(file, 1048576));
    return crypto::to_hex(digest);
}

// Sorted keys and compact separators make equal payloads give equal JSON text. The text is built
// and packed in memory before the atomic write, so a failure in either step leaves an existing
// destination untouched.
Result<fs::path> gzip_json_file(const nlohmann::json& payload, const fs::path& destination)
{
    json::Style style;
    style.separators = json::Style::Separators::compact;
    style.sort_keys = true;
    style.ensure_ascii = false;
    QV_TRY(const auto packed, gzip_bytes(json::write(payload, style), 9));
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    options.dir_mode = kPrivateDirMode;
    QV_TRY_VOID(write_file_atomic(destination, packed, options));
    return destination;
}

// Checks from cheap to costly: the file exists, SQLite finds it intact, and it holds at least one
// enabled library and one item. A catalog with 3 libraries and 0 items is refused, while one
// without images passes with that count at 0. SQLite exceptions, such as those for a missing
// table, are turned into errors here and do not reach the caller.
Result<SnapshotStats> validate_media_db_file(const fs::path& file)
{
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || !fs::is_regular_file(file, ec))
        return Error(ErrorCode::not_found, "DB media troppo piccolo o mancante: " + file.string());
    // A small size is only logged; the counts further down decide whether the content is enough.
    if (size < kSmallMediaDbBytes)
        logger().warn("DB media piccolo ({} byte): {}", size, file.string());
    storage::sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    options.file_mode = std::nullopt;
    QV_TRY(auto db, storage::sqlite::open(file, options));
    try {
        SQLite::Statement check(*db, "PRAGMA integrity_check");
        if (!check.executeStep())
            return Error(ErrorCode::corrupt, "DB media non integro: nessun risultato");
        // An intact database answers with the single row "ok". Otherwise the rows list problems,
        // and the first is enough for the error text.
        const std::string answer = storage::sqlite::column_text(check.getColumn(0));
        if (text::to_lower_ascii(answer) != "ok")
            return Error(ErrorCode::corrupt, "DB media non integro: " + answer);
        check.reset();
        SnapshotStats stats;
        // A NULL in `enabled` counts as enabled; only libraries explicitly set to another value
        // are left out.
        stats["libraries"] =
            count_of(*db, "SELECT COUNT(*) FROM media_libraries WHERE enabled = 1 OR enabled IS NULL");
        stats["items"] = count_of(*db, "SELECT COUNT(*) FROM media_items");
        stats["images"] = count_of(*db, "SELECT COUNT(*) FROM media_images");
        stats["size"] = static_cast<std::int64_t>(size);
        if (stats["libraries"] == 0 || stats["items"] == 0)
            return Error(ErrorCode::invalid_argument,
                         "DB media incompleto: librerie=" + std::to_string(stats["libraries"]) +
                             ", media=" + std::to_string(stats["items"]));
        return stats;
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
}

// Only computes the path; media_backup_temp_dir is the one that also creates the folder.
fs::path media_backup_temp_path(const storage::media::MediaDb& media)
{
    return media.root() / "tmp" / "media-db-backup";
}

Result<fs::path> media_backup_temp_dir(const storage::media::MediaDb& media)
{
    const auto folder = media_backup_temp_path(media);
    QV_TRY_VOID(ensure_directory(folder, kPrivateDirMode));
    return folder;
}

Result<fs::path> media_incremental_dir(const storage::media::MediaDb& media)
{
    return working_folder(media, "media-db-incremental");
}

std::string safe_temp_file_name(std::string_view file_name, std::string_view fallback)
{
    std::string_view name = file_name.empty() ? fallback : file_name;
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
        name = name.substr(slash + 1);
    name = text::trim_ascii(name);
    std::string out;
    bool in_run = false;
    for (const char c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '_' || c == '-';
        if (keep) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    // Reached with nothing left for a name such as "dir/"; the fallback is then returned as given,
    // without the replacement above.
    return out.empty() ? std::string(fallback) : out;
}

// Peels endings from the outside in, so ".enc" must go before ".gz": "media.db.gz.enc" becomes
// "media.db.gz", then "media.db". The result ends in one of kDbSuffixes, which
// compressed_remote_name and the stem cutting depend on.
std::string plain_remote_name(std::string_view file_name)
{
    std::string name(text::trim_ascii(file_name));
    if (name.empty())
        name = kDefaultRemoteName;
    if (ends_with_ci(name, ".enc"))
        name.resize(name.size() - 4);
    // The ".gz" stays off even when no database suffix is beneath it: "notes.gz" falls through as
    // "notes" and ends up as "notes.db".
    if (ends_with_ci(name, ".gz")) {
        name.resize(name.size() - 3);
        if (ends_with_db_suffix(name))
            return name;
    }
    if (ends_with_ci(name, ".dbz")) {
        // Dropping just the "z" turns "media.dbz" into "media.db".
        name.resize(name.size() - 1);
        return name;
    }
    if (ends_with_db_suffix(name))
        return name;
    return name + ".db";
}

std::string compressed_remote_name(std::string_view file_name)
{
    return plain_remote_name(file_name) + ".gz";
}

std::string no_music_remote_name(std::string_view file_name)
{
    return with_marker(file_name, ".no_music");
}

std::string music_only_remote_name(std::string_view file_name)
{
    return with_marker(file_name, ".music_only");
}

std::string encrypted_compressed_remote_name(std::string_view file_name)
{
    return compressed_remote_name(file_name) + ".enc";
}

// Removes the variant marker if present, so marked and unmarked names share a stem: with
// "no_music", "media.no_music.db.gz" is cut to "media.no_music" and, 9 characters shorter, to
// "media". Without this the manifest and patch names would repeat the variant.
std::string remote_name_stem(std::string_view file_name, std::string_view variant)
{
    const std::string compressed = compressed_remote_name(file_name);
    std::string stem = compressed.substr(0, compressed.size() - compressed_suffix_length(compressed));
    if (!variant.empty() && ends_with_ci(stem, "." + std::string(variant)))
        stem.resize(stem.size() - variant.size() - 1);
    return stem;
}

std::string manifest_remote_name(std::string_view file_name, std::string_view variant)
{
    return remote_name_stem(file_name, variant) + "." + std::string(variant) + ".manifest.json.gz";
}

std::string patch_remote_name(std::string_view file_name,
                              std::string_view from_version,
                              std::string_view to_version,
                              std::string_view variant)
{
    // Versions are shortened to 12 characters, and an empty one is written as "none": for
    // "media.db", variant "full", no old version and "0123456789abcdef", the name is
    // "media.full.none-0123456789ab.patch.db.gz".
    const auto digits = [](std::string_view version) {
        return version.empty() ? std::string("none") : std::string(version.substr(0, 12));
    };
    return remote_name_stem(file_name, variant) + "." + std::string(variant) + "." + digits(from_version) +
           "-" + digits(to_version) + ".patch.db.gz";
}

std::string variant_description(std::string_view variant, bool /*includes_music*/)
{
    if (variant == "no_music")
        return "librerie TV/video senza catalogo musica";
    if (variant == "music_only")
        return "solo catalogo musica con indici app ottimizzati";
    if (variant == "full_encrypted")
        return "backup desktop cifrato completo";
    // Also the answer for a variant not named above, not only for the full one.
    return "tutte le librerie inclusa musica";
}

// Everything but "no_music" counts as including music, an empty or unknown variant too.
bool variant_includes_music(std::string_view variant)
{
    return variant != "no_music";
}

std::string snapshot_caption(const SnapshotCaption& c)
{
    // "Version" is the database schema's number; the content's version goes in "Catalog-Version".
    std::vector<std::pair<std::string_view, std::string>> rows{
        {"Version", std::to_string(storage::media::MEDIA_SCHEMA_VERSION)},
        {"Updated-At", c.updated_at},
        {"Catalog-Version", c.catalog_version},
        {"Variant", c.variant},
        {"Includes-Music", flag(variant_includes_music(c.variant))},
        {"Music-Only", flag(c.variant == "music_only")},
        {"Description", variant_description(c.variant, variant_includes_music(c.variant))},
        {"Encrypted", flag(c.encrypted)},
        {"Compressed", c.compressed ? "gzip" : "none"},
        {"Uncompressed-Size", std::to_string(c.uncompressed_size)},
        {"File-Name", c.file_name},
        {"SHA256", c.sha256},
    };
    // The line is left out when there is no key id, rather than written with an empty value.
    if (!c.key_id.empty())
        rows.emplace_back("Key-Id", c.key_id);
    return lines("Quiverly-Media-DB", rows);
}

std::string patch_caption(const PatchCaption& c)
{
    return lines("Quiverly-Media-DB-Patch",
                 {{"Version", std::to_string(storage::media::MEDIA_SCHEMA_VERSION)},
                  {"Variant", c.variant},
                  {"Includes-Music", flag(variant_includes_music(c.variant))},
                  {"From-Version", c.from_version},
                  {"To-Version", c.to_version},
                  {"Patch-Format", "sqlite-gzip"},
                  {"Operations", std::to_string(c.operations)},
                  {"SHA256", c.sha256}});
}

std::string manifest_caption(const ManifestCaption& c)
{
    return lines("Quiverly-Media-DB-Manifest",
                 {{"Version", std::to_string(storage::media::MEDIA_SCHEMA_VERSION)},
                  {"Variant", c.variant},
                  {"Includes-Music", flag(variant_includes_music(c.variant))},
                  {"Latest-Version", c.latest_version},
                  {"Patch-Count", std::to_string(c.patch_count)},
                  {"Snapshot-Message", c.snapshot_message},
                  {"SHA256", c.sha256}});
}

// Looks in the main schema only, so views, temporary tables and attached databases are not found.
// The name is compared with case. A failed query also reads as false, so false does not prove
// absence.
bool table_exists(storage::sqlite::Database& conn, std::string_view name)
{
    try {
        SQLite::Statement query(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        query.bind(1, std::string(name));
        return query.executeStep();
    } catch (const std::exception&) {
        return false;
    }
}

bool column_exists(storage::sqlite::Database& conn, std::string_view table, std::string_view column)
{
    try {
        SQLite::Statement query(conn, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
        query.bind(1, std::string(table));
        query.bind(2, std::string(column));
        return query.executeStep();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace qv::media::publishing
