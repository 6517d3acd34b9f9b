/*
 * Mirrors an indexed folder tree on disk as STRM files plus saved sidecar files, or reports how
 * far an existing mirror differs from the index. Both jobs read through IndexTree, take folders
 * from walk_tree and paths from strm_entries, so they agree on where each file belongs. A
 * generating run walks the tree to count, again to write STRM files, and again for sidecars if the
 * index has them. The last two walks fill the sets of expected paths that the closing sweep relies
 * on, so the sweep must come last and only after complete walks.
 */
#include "streaming/strm/strm_folder.h"

#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/index_db.h"
#include "storage/index/index_names.h"
#include "storage/index/index_rows.h"
#include "storage/index/save_on_db_files.h"
#include "storage/index/table_columns.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/failure.h"
#include "streaming/strm/strm_file.h"
#include "streaming/strm/strm_names.h"

namespace qv::streaming::strm {

namespace fs = std::filesystem;
namespace fc = storage::index::files_col;

namespace {

auto logger()
{
    return qv::log::get("strm");
}

/// An index or sync-root failure that ends the whole run.
struct RunFailure
{
    // Carried by a throw because walk_tree's bool already means "stopped"; a failure returned as
    // false would pass for a stop requested by the user.
    Error error;
};

/// Paths compared as this platform's file system compares them: absolute, exact.
std::string path_key(const fs::path& path)
{
    // Purely lexical: "/m/a/../b" and "/m/b" share a key, the path need not exist, and symbolic
    // links are not resolved. Paths put in a set and paths looked up in it must both go through
    // here.
    return fs::absolute(path).lexically_normal().string();
}

std::string short_sha1(std::string_view text)
{
    // Twelve hex digits keep 48 of the 160 bits, enough for a short stable mark but not a
    // guarantee of uniqueness, so the callers still test the resulting name and add a number if it
    // is taken.
    return crypto::to_hex(crypto::sha1(text)).substr(0, 12);
}

std::string join_bars(const std::vector<std::string>& names)
{
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i > 0 ? "|" : "") + names[i];
    return out;
}

bool has_strm_suffix(const fs::path& path)
{
    // Looks at the end of the whole name and ignores ASCII case, so "Film.STRM" counts too.
    return text::to_lower_ascii(path.filename().string()).ends_with(".strm");
}

/// make_safe_dirname lower-cased, runs outside [a-z0-9._-] made one "-", "-", "." and "_" trimmed.
std::string folder_name_key(std::string_view text)
{
    // If the safe name is still "My Film (2020)", it becomes "my-film-2020-" in the loop and
    // "my-film-2020" after trimming. The key serves comparison only and never names a folder on
    // disk.
    const std::string lowered = text::to_lower(make_safe_dirname(text, text));
    std::string out;
    for (const char c : lowered) {
        const bool kept =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        const char next = kept ? c : '-';
        // Real hyphens and replaced characters collapse together, so "a--b" and "a - b" both give
        // "a-b". Each byte of a non-ASCII letter is replaced, and the whole run leaves one hyphen.
        if (next == '-' && !out.empty() && out.back() == '-')
            continue;
        out += next;
    }
    const auto first = out.find_first_not_of("-._");
    if (first == std::string::npos)
        return {};
    return out.substr(first, out.find_last_not_of("-._") - first + 1);
}

// Decides whether the chosen destination already is the mirror folder, so that choosing
// "/media/films" for a folder "Films" does not produce "/media/films/Films". The exact safe name
// is tried first, then the looser keys.
bool destination_names_folder(const fs::path& destination, const std::string& safe, const std::string& raw)
{
    fs::path normal = destination.lexically_normal();
    // With a trailing separator, as in "/media/films/", the last component is empty; stepping to
    // the parent path yields "/media/films" and a usable name.
    if (!normal.has_filename())
        normal = normal.parent_path();
    const std::string last = normal.filename().string();
    if (last == safe)
        return true;
    const std::string key = folder_name_key(last);
    // A name with no kept characters has an empty key. Without the emptiness test two unrelated
    // names of that kind would count as the same folder.
    return !key.empty() && (key == folder_name_key(safe) || key == folder_name_key(raw));
}

struct FolderVisit
{
    std::string id;
    fs::path mirror;
    std::vector<std::string> rel_names; // raw names from the source folder down to this one
};

// One STRM file to be written. The path starts as the one from build_strm_filepath, but
// strm_entries may change it to settle a clash, so later steps must use this field and not build
// the path again.
struct StrmEntry
{
    FileItem item;
    fs::path mirror;
    std::vector<std::string> rel_names;
    fs::path expected;
};

// One saved file to be copied beside the STRM files. Its content comes from the stored blob or
// else from local_path; saved_size is 0 when the index gives no size, which copy_saved_sidecar
// takes as "use the payload's size".
struct SidecarEntry
{
    fs::path expected;
    std::string output_name;
    std::string bytes; // loaded only when writing
    fs::path local_path;
    std::int64_t saved_size = 0;
};

/// The read side of the index a run needs; statements throw SQLite::Exception.
class IndexTree final
{
public:
    // The column set is read once and every later query is shaped by it, so the table must keep
    // its columns while this object lives. The database is held by reference and must outlive it.
    explicit IndexTree(storage::sqlite::Database& db)
        : m_db(db)
        , m_columns(storage::index::table_columns(db, storage::index::table::kFiles))
    {}

    /// Whatever the folder's status; "unknown" for a missing row or an empty name.
    std::string raw_name(const std::string& id)
    {
        SQLite::Statement query(m_db, "SELECT name FROM folders WHERE id = ?");
        query.bind(1, id);
        std::string name =
            query.executeStep() ? storage::sqlite::column_text(query.getColumn(0)) : std::string();
        return name.empty() ? "unknown" : name;
    }

    std::vector<std::pair<std::string, std::string>> active_children(const std::string& id)
    {
        // The order decides names as well as sequence: walk_tree gives the plain directory name to
        // the first of several clashing siblings. The id breaks ties between equal names, so
        // repeated runs over the same index choose alike.
        SQLite::Statement query(m_db,
                                "SELECT id, name FROM folders WHERE parent_folders = ? AND status = 'active'"
                                " ORDER BY name COLLATE NOCASE, id");
        query.bind(1, id);
        std::vector<std::pair<std::string, std::string>> out;
        while (query.executeStep()) {
            std::string name = storage::sqlite::column_text(query.getColumn(1));
            out.emplace_back(storage::sqlite::column_text(query.getColumn(0)),
                             name.empty() ? "unknown" : name);
        }
        return out;
    }

    std::vector<storage::MultipartRow> active_files(const std::string& id)
    {
        // An absent optional column is replaced by a literal, which keeps the result positions
        // fixed for the numbered reads below. Column names cannot be bound as parameters, so they
        // are quoted into the text while the folder id is bound.
        SQLite::Statement query(
            m_db,
            "SELECT message_id, file_name, " + column_or(fc::kPeso, "0") + ", " + column_or(fc::kDate, "''") +
                ", channel_id, " + column_or(fc::kExt, "''") + ", parent_id, " +
                column_or(fc::kCaption, "''") + " FROM files WHERE parent_id = ? AND status = 'active'");
        query.bind(1, id);
        std::vector<storage::MultipartRow> out;
        while (query.executeStep()) {
            storage::MultipartRow row;
            row.message_id = storage::sqlite::column_text(query.getColumn(0));
            row.file_name = storage::sqlite::column_text(query.getColumn(1));
            const auto peso = query.getColumn(2);
            // SQLite types each value and not the column, so one table can hold integers, reals
            // and text here. A null leaves the row's default in place.
            if (peso.isInteger())
                row.peso = peso.getInt64();
            else if (peso.isFloat())
                row.peso = peso.getDouble();
            else if (peso.isText())
                row.peso = peso.getString();
            row.date = storage::sqlite::column_text(query.getColumn(3));
            row.channel_id = storage::sqlite::column_text(query.getColumn(4));
            row.ext = storage::sqlite::column_text(query.getColumn(5));
            row.parent_id = storage::sqlite::column_text(query.getColumn(6));
            row.caption = storage::sqlite::column_text(query.getColumn(7));
            out.push_back(std::move(row));
        }
        return out;
    }

    [[nodiscard]] bool has_sidecars() const
    {
        // The flag column alone is not enough: there must also be a column that can supply
        // content, either the blob or the path.
        return m_columns.contains(fc::kSaveOnDb) &&
               (m_columns.contains(fc::kSavedBlob) || m_columns.contains(fc::kSavedLocalPath));
    }

    std::vector<SidecarEntry> sidecars(const FolderVisit& folder, bool with_bytes)
    {
        std::vector<SidecarEntry> out;
        if (!has_sidecars())
            return out;
        const bool blob = m_columns.contains(fc::kSavedBlob);
        const bool local = m_columns.contains(fc::kSavedLocalPath);
        const std::string blob_size = blob ? "COALESCE(length(saved_blob), 0)" : "0";
        const std::string local_path = local ? "COALESCE(saved_local_path, '')" : "''";
        // The counting and analysing walks ask without bytes and get NULL here, which spares
        // loading every blob. The blob's length is a separate column, so they still know whether
        // one is stored.
        const std::string bytes = blob && with_bytes ? "saved_blob" : "NULL";
        // The bracket adapts to the columns present: with both it reads "(length(saved_blob) > 0
        // OR COALESCE(saved_local_path, '') <> '')", with only the path it starts "(0 OR", with
        // only the blob it closes after the length test. A null blob has a null length and does
        // not match.
        std::string where = "parent_id = ? AND status = 'active' AND save_on_db = 1 AND (";
        where += blob ? "length(saved_blob) > 0" : "0";
        where += local ? " OR COALESCE(saved_local_path, '') <> '')" : ")";
        SQLite::Statement query(m_db,
                                "SELECT file_name, " + column_or(fc::kSavedFilename, "''") + ", " +
                                    column_or(fc::kSavedSize, "0") + ", " + blob_size + ", " + local_path +
                                    ", " + bytes + " FROM files WHERE " + where +
                                    " ORDER BY file_name COLLATE NOCASE, message_id, channel_id");
        query.bind(1, folder.id);
        while (query.executeStep()) {
            SidecarEntry entry;
            const std::string saved_name = storage::sqlite::column_text(query.getColumn(1));
            entry.output_name =
                saved_name.empty() ? storage::sqlite::column_text(query.getColumn(0)) : saved_name;
            entry.saved_size = query.getColumn(2).isNull() ? 0 : query.getColumn(2).getInt64();
            const bool stored = query.getColumn(3).getInt64() > 0;
            const std::string path_text = storage::sqlite::column_text(query.getColumn(4));
            std::error_code ec;
            if (!path_text.empty())
                entry.local_path = fs::absolute(path_text, ec);
            const bool local_file = !entry.local_path.empty() && fs::is_regular_file(entry.local_path, ec);
            // A row with neither a blob nor a local file that still exists is left out altogether,
            // so it is not counted in the total, not reported as missing and not added to the
            // expected paths.
            if (!stored && !local_file)
                continue;
            if (with_bytes && stored) {
                // The bytes are copied at once because SQLite's pointer is valid only until the
                // statement steps again or ends.
                const auto column = query.getColumn(5);
                entry.bytes.assign(static_cast<const char*>(column.getBlob()),
                                   static_cast<std::size_t>(column.getBytes()));
            }
            entry.expected = folder.mirror / storage::index::safe_saved_filename(
                                                 text::trim_unicode(entry.output_name), "sidecar.bin");
            out.push_back(std::move(entry));
        }
        return out;
    }

private:
    [[nodiscard]] std::string column_or(std::string_view column, std::string_view fallback) const
    {
        return m_columns.contains(column) ? storage::index::quote_ident(column) : std::string(fallback);
    }

    storage::sqlite::Database& m_db;
    std::set<std::string, std::less<>> m_columns;
};

/// Walks the source folder's tree depth first in name order, each folder before its subfolders. Sibling
/// folders whose safe names meet in one directory get one each: the later ones carry "__qv_" and a hash
/// of their folder id. False when a stop ended the walk (the visitor returns false for a stop it saw).
bool walk_tree(IndexTree& tree,
               const std::string& source_id,
               const fs::path& destination,
               bool create_root,
               const StopToken& stop,
               const std::function<bool(const FolderVisit&)>& visit)
{
    const std::string raw = tree.raw_name(source_id);
    const std::string safe = make_safe_dirname(raw, raw);
    // This choice of root must stay the same as in sync_root_of; otherwise the sweep would search
    // one directory while the files were written to another.
    FolderVisit root{source_id,
                     destination_names_folder(destination, safe, raw) ? destination : destination / safe,
                     {raw}};
    std::vector<FolderVisit> stack{root};
    std::set<std::string> visited;
    while (!stack.empty()) {
        if (stop.stop_requested())
            return false;
        FolderVisit current = std::move(stack.back());
        stack.pop_back();
        if (!visited.insert(current.id).second)
            continue; // a parent cycle in the index
        // Only the root is made here. Subfolders appear when a file is written into them, so an
        // indexed folder with no files below it leaves no directory.
        if (create_root && current.id == source_id) {
            if (auto made = ensure_dir(current.mirror); !made.ok())
                throw RunFailure{made.error()};
        }
        if (!visit(current))
            return false;
        std::vector<FolderVisit> children;
        std::set<std::string> taken;
        for (auto& [id, name] : tree.active_children(current.id)) {
            // The raw name is appended, not the safe or marked one, so the seeds for file names do
            // not depend on how directory clashes were settled.
            auto rel = current.rel_names;
            rel.push_back(name);
            const std::string child_safe = make_safe_dirname(name, join_bars(rel));
            fs::path mirror = current.mirror / child_safe;
            // If two siblings both map to "X", the first stays "X" and the second becomes "X__qv_"
            // plus 12 hex digits; a number follows only if that is taken as well. The choice rests
            // on index order and folder id, not on the disk, so each walk over an unchanged index
            // arrives at the same directories.
            if (taken.contains(path_key(mirror))) {
                const std::string marked = child_safe + "__qv_" + short_sha1(id);
                mirror = current.mirror / marked;
                for (int n = 1; taken.contains(path_key(mirror)); ++n)
                    mirror = current.mirror / (marked + "_" + std::to_string(n));
            }
            taken.insert(path_key(mirror));
            children.push_back(FolderVisit{id, std::move(mirror), std::move(rel)});
        }
        // The stack returns the last one pushed first. Pushing C, B, A makes A come out next, and
        // A's own subfolders are then handled before B.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back(std::move(*it));
    }
    return true;
}

std::string row_extension(const storage::ListingRow& row)
{
    // The file name has the last word and the stored column is only a fallback. A column value
    // "MKV" becomes ".mkv", since the extensions taken from names carry the dot.
    std::string ext = text::to_lower(storage::index::file_extension_of(row.file_name));
    if (!ext.empty())
        return ext;
    ext = text::to_lower(text::trim_unicode(row.ext));
    if (!ext.empty() && ext.front() != '.')
        ext.insert(ext.begin(), '.');
    return ext;
}

/// The folder's STRM entries in index order; entries meeting at one path keep it for the one whose link
/// the file holds already (else the smallest name, channel, message), the others get stable names beside.
std::vector<StrmEntry> strm_entries(IndexTree& tree, const FolderVisit& folder, const LinkBases& bases)
{
    std::vector<StrmEntry> entries;
    for (const auto& row : storage::collapse_file_rows(tree.active_files(folder.id), folder.id)) {
        if (!valid_extensions().contains(row_extension(row)))
            continue;
        FileItem item{row.message_id, row.channel_id, row.file_name};
        fs::path expected = build_strm_filepath(item, folder.mirror, folder.rel_names);
        entries.push_back(StrmEntry{std::move(item), folder.mirror, folder.rel_names, std::move(expected)});
    }
    // Groups hold the indexes of entries that share a path, and the separate order list keeps the
    // groups in first-seen order. All plain paths are reserved before any renaming starts, so a
    // marked name cannot take the path of an entry handled later.
    std::map<std::string, std::vector<std::size_t>> groups;
    std::vector<std::string> order;
    std::set<std::string> reserved;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string key = path_key(entries[i].expected);
        if (reserved.insert(key).second)
            order.push_back(key);
        groups[key].push_back(i);
    }
    std::set<std::string> given;
    for (const auto& key : order) {
        const auto& members = groups[key];
        if (members.size() < 2)
            continue;
        // Members of a group share one path, so reading the first one's file serves for all.
        // Keeping the entry it already links to stops the file from switching between links on
        // successive runs.
        const auto current = read_strm_text(entries[members.front()].expected);
        std::optional<std::size_t> keeper;
        if (current) {
            for (const auto i : members) {
                if (text::trim_unicode(generate_link(entries[i].item, bases)) == *current) {
                    keeper = i;
                    break;
                }
            }
        }
        if (!keeper) {
            // Ids compare as text, so message "10" sorts before "9"; what matters is that the
            // result is the same each time. On a full tie the strict comparison keeps the earlier
            // member.
            const auto sort_key = [&](std::size_t i) {
                const auto& item = entries[i].item;
                return std::make_tuple(text::to_lower(item.file_name), item.channel_id, item.message_id);
            };
            keeper = members.front();
            for (const auto i : members) {
                if (sort_key(i) < sort_key(*keeper))
                    keeper = i;
            }
        }
        for (const auto i : members) {
            if (i == *keeper)
                continue;
            auto& entry = entries[i];
            // stem() removes just the final ".strm", so "Film.2020.strm" leads to "Film.2020__qv_"
            // plus the hash and ".strm". The suffix is added as text because replace_extension
            // would cut everything after the inner dot.
            const fs::path stem = entry.expected.parent_path() / entry.expected.stem();
            const std::string marked =
                stem.string() + "__qv_" + short_sha1(entry.item.channel_id + "|" + entry.item.message_id);
            fs::path chosen = marked + ".strm";
            // Both sets are needed: one holds the plain paths of this folder, the other the marked
            // names already handed out.
            for (int n = 1; reserved.contains(path_key(chosen)) || given.contains(path_key(chosen)); ++n)
                chosen = marked + "_" + std::to_string(n) + ".strm";
            given.insert(path_key(chosen));
            entry.expected = std::move(chosen);
        }
    }
    return entries;
}

Result<StrmStatus> copy_saved_sidecar(const SidecarEntry& entry, bool skip_existing)
{
    QV_TRY_VOID(ensure_dir(entry.expected.parent_path()));
    std::string payload = entry.bytes;
    std::error_code ec;
    // The blob wins when it has bytes; the local file is opened only without one. If neither
    // yields any bytes the copy fails with not_found, so an empty sidecar is never written.
    if (payload.empty() && !entry.local_path.empty() && fs::is_regular_file(entry.local_path, ec)) {
        QV_TRY(auto bytes, read_file(entry.local_path));
        payload = std::move(bytes);
    }
    if (payload.empty())
        return Error(ErrorCode::not_found, "copia salvata assente: " + entry.expected.string());
    const bool existed = path_exists(entry.expected);
    if (existed && skip_existing) {
        const auto size = fs::file_size(fs_path(entry.expected), ec);
        // Sizes are compared, not contents. With no recorded size, a payload of 2048 bytes is
        // skipped when the existing file also has 2048; if the size cannot be read, the file is
        // written.
        const auto wanted =
            entry.saved_size > 0 ? static_cast<std::uintmax_t>(entry.saved_size) : payload.size();
        if (!ec && size == wanted)
            return StrmStatus::skipped;
    }
    QV_TRY_VOID(write_file_atomic(fs_path(entry.expected), payload));
    return existed ? StrmStatus::updated : StrmStatus::created;
}

/// True for the temporary file an atomic write of an STRM file or of an expected sidecar leaves behind
/// when the writer is killed before its rename (".<name>.<12 hex>.tmp").
bool is_interrupted_write(const fs::path& file, const std::set<std::string>& sidecars)
{
    constexpr std::string_view kTail = ".tmp";
    // The fixed part is 18 characters: the leading dot, the dot before the hash, 12 digits and
    // ".tmp". For ".a.strm.0123456789ab.tmp", 24 long, 6 remain and the target is "a.strm". The
    // length test must come before the subtraction, which would wrap around for shorter names.
    constexpr std::size_t kFixed = 2 + 12 + kTail.size();
    const std::string name = file.filename().string();
    if (name.size() <= kFixed || name.front() != '.' || !name.ends_with(kTail))
        return false;
    const fs::path target = file.parent_path() / name.substr(1, name.size() - kFixed);
    // A matching pattern is not sufficient. The target must also be an STRM file or an expected
    // sidecar, so that another program's temporary file in the same folder stays.
    return is_atomic_write_temp_of(name, target.filename().string()) &&
           (has_strm_suffix(target) || sidecars.contains(path_key(target)));
}

/// What a synchronising run removes under `dir`: this server's STRM files (its links, under either base)
/// that are not expected, and what interrupted writes of its own files left behind.
struct StaleFiles
{
    std::vector<fs::path> strm;
    std::vector<fs::path> leftovers;
    // Children come before their parents, which lets a parent become empty before its own turn to
    // be pruned.
    std::vector<fs::path> dirs_bottom_up;
};

void collect_stale(const fs::path& dir,
                   const std::set<std::string>& expected,
                   const std::set<std::string>& sidecars,
                   const LinkBases& bases,
                   StaleFiles& stale)
{
    std::error_code ec;
    std::vector<fs::path> subdirs;
    for (fs::directory_iterator it(fs_path(dir), ec), end; !ec && it != end; it.increment(ec)) {
        // The status is that of the entry itself, so a symbolic link to a directory is not entered
        // and the search can neither leave the mirror nor circle through links.
        const auto status = it->symlink_status(ec);
        if (ec)
            break;
        if (fs::is_directory(status)) {
            subdirs.push_back(it->path());
        } else if (has_strm_suffix(it->path()) && !expected.contains(path_key(it->path()))) {
            // Only what this server wrote: a hand-made file or another server's link is the user's.
            if (const auto text = read_strm_text(it->path()); text && is_own_stream_link(*text, bases))
                stale.strm.push_back(it->path());
        } else if (fs::is_regular_file(status) && is_interrupted_write(it->path(), sidecars)) {
            stale.leftovers.push_back(it->path());
        }
    }
    // Recursion waits until the directory has been read to its end, so handles do not pile up with
    // depth; adding the directory after it gives the bottom-up order.
    for (const auto& sub : subdirs)
        collect_stale(sub, expected, sidecars, bases, stale);
    stale.dirs_bottom_up.push_back(dir);
}

void sync_stale_strm_files(const fs::path& sync_root,
                           const std::set<std::string>& expected,
                           const std::set<std::string>& sidecars,
                           const LinkBases& bases,
                           StrmFolderResult& result)
{
    std::error_code ec;
    const bool is_dir = fs::is_directory(fs_path(sync_root), ec);
    if (ec) {
        ++result.errors;
        return;
    }
    if (!is_dir)
        return;
    // Everything is collected before the first deletion, so no directory is being iterated while
    // its entries disappear.
    StaleFiles stale;
    collect_stale(sync_root, expected, sidecars, bases, stale);
    for (const auto& file : stale.strm) {
        if (fs::remove(fs_path(file), ec) && !ec) {
            ++result.deleted_stale;
        } else {
            logger()->warn("Impossibile eliminare STRM obsoleto: {}", file.string());
            ++result.errors;
        }
    }
    // Not a file of the mirror: removed without a count, and its folder may then be pruned.
    for (const auto& file : stale.leftovers) {
        if (fs::remove(fs_path(file), ec) && !ec)
            logger()->debug("Rimosso file temporaneo di una scrittura interrotta: {}", file.string());
        else
            logger()->debug("File temporaneo non rimosso: {}", file.string());
    }
    for (const auto& dir : stale.dirs_bottom_up) {
        // Emptiness is tested at this moment, after the files and deeper folders are gone: with
        // "root/a/b", removing "b" can leave "a" empty for a later turn. The sync root itself
        // stays even when empty. An error in the test leaves the folder alone.
        if (path_key(dir) == path_key(sync_root) || !fs::is_empty(fs_path(dir), ec) || ec)
            continue;
        if (fs::remove(fs_path(dir), ec) && !ec)
            ++result.pruned_dirs;
        else
            logger()->debug("Cartella STRM non potata: {}", dir.string());
    }
}

Result<std::unique_ptr<storage::sqlite::Database>> open_index(const StrmFolderOptions& options)
{
    // Read only and without creation: a wrong path fails instead of leaving a new empty database.
    // An empty db_path selects the default index.
    storage::sqlite::OpenOptions open;
    open.create = false;
    open.read_only = true;
    open.file_mode = std::nullopt;
    return storage::sqlite::open(options.db_path.empty() ? storage::index::get_db_name() : options.db_path,
                                 open);
}

// Repeats walk_tree's choice of root for callers that need the directory without walking; both
// must change together.
fs::path sync_root_of(IndexTree& tree, const std::string& source_id, const fs::path& destination)
{
    const std::string raw = tree.raw_name(source_id);
    const std::string safe = make_safe_dirname(raw, raw);
    return destination_names_folder(destination, safe, raw) ? destination : destination / safe;
}

Result<StrmFolderResult> run_folder(IndexTree& tree,
                                    const std::string& source_id,
                                    const fs::path& destination,
                                    const StrmFolderOptions& options,
                                    const StopToken& stop,
                                    const StrmProgress& progress)
{
    StrmFolderResult result;
    // Records the stop in the result as it is noticed, and keeps answering true from then on.
    const auto seen_stop = [&] {
        if (stop.stop_requested())
            result.stopped = true;
        return result.stopped;
    };
    std::int64_t strm_count = 0;
    std::int64_t sidecar_count = 0;
    // This walk writes nothing. It settles the total before the first progress call, and uses the
    // same strm_entries and sidecar rules as the writing walks so the numbers match: 3 STRM files
    // and 2 sidecars give 5, and a full run ends at 5 of 5.
    const bool counted = walk_tree(tree, source_id, destination, false, stop, [&](const FolderVisit& folder) {
        strm_count += static_cast<std::int64_t>(strm_entries(tree, folder, options.bases).size());
        sidecar_count += static_cast<std::int64_t>(tree.sidecars(folder, false).size());
        return !seen_stop();
    });
    result.total = strm_count + sidecar_count;
    if (!counted)
        result.stopped = true;
    const fs::path sync_root = sync_root_of(tree, source_id, destination);

    std::set<std::string> expected;
    std::set<std::string> sidecar_paths;
    std::int64_t done = 0;
    if (!result.stopped) {
        const bool finished =
            walk_tree(tree, source_id, destination, true, stop, [&](const FolderVisit& folder) {
                for (const auto& entry : strm_entries(tree, folder, options.bases)) {
                    if (seen_stop())
                        return false;
                    // Recorded before the write and whatever its outcome. If the write fails, the
                    // older file at this path still counts as expected and the sweep does not
                    // delete it.
                    expected.insert(path_key(entry.expected));
                    // The resolved path goes in as the override; built afresh, the paths of
                    // clashing entries would coincide again and the files would overwrite each
                    // other. The values follow the field order of StrmFileOptions.
                    StrmFileOptions file_options{options.skip_existing, entry.rel_names, entry.expected};
                    auto written =
                        generate_strm_file_single(entry.item, entry.mirror, options.bases, file_options);
                    // A single failed file is logged and counted, and the run goes on. Only index
                    // failures and a root that cannot be created end it.
                    if (!written.ok()) {
                        logger()->warn("Errore generazione STRM: {}: {}",
                                       entry.expected.string(),
                                       written.error().message);
                        ++result.errors;
                    } else if (written->status == StrmStatus::created) {
                        ++result.created;
                    } else if (written->status == StrmStatus::updated) {
                        ++result.updated;
                    } else {
                        ++result.skipped;
                    }
                    // Failures advance the counter too, so it can reach the total even when some
                    // files could not be written.
                    if (progress)
                        progress(++done, result.total);
                }
                return true;
            });
        if (!finished)
            result.stopped = true;
    }
    if (!result.stopped && tree.has_sidecars()) {
        if (auto made = ensure_dir(sync_root); !made.ok())
            return made.error();
        const bool finished =
            walk_tree(tree, source_id, destination, false, stop, [&](const FolderVisit& folder) {
                // The blobs are loaded here one folder at a time, so memory use follows the
                // largest folder and not the whole tree.
                for (const auto& entry : tree.sidecars(folder, true)) {
                    if (seen_stop())
                        return false;
                    // As with STRM paths, noted before copying. The sweep uses this set to
                    // recognise temporary files that belong to sidecars; finished sidecars are not
                    // removed by it.
                    sidecar_paths.insert(path_key(entry.expected));
                    auto copied = copy_saved_sidecar(entry, options.skip_existing);
                    if (!copied.ok()) {
                        logger()->warn("Errore copia sidecar SaveOnDb: {}: {}",
                                       entry.output_name,
                                       copied.error().message);
                        ++result.errors;
                    } else if (*copied == StrmStatus::created) {
                        ++result.sidecar_created;
                    } else if (*copied == StrmStatus::updated) {
                        ++result.sidecar_updated;
                    } else {
                        ++result.sidecar_skipped;
                    }
                    if (progress)
                        progress(++done, result.total);
                }
                return true;
            });
        if (!finished)
            result.stopped = true;
    }
    // After a stop the expected set covers only part of the tree, and valid files not yet reached
    // would look stale. Errors on single files do not prevent the sweep, since their paths were
    // recorded.
    if (options.sync_existing && !result.stopped)
        sync_stale_strm_files(sync_root, expected, sidecar_paths, options.bases, result);
    return result;
}

} // namespace

nlohmann::ordered_json StrmFolderResult::to_json() const
{
    // The ordered JSON type keeps this sequence of keys, whereas the plain one would sort them by
    // name.
    return nlohmann::ordered_json{{"created", created},
                                  {"updated", updated},
                                  {"skipped", skipped},
                                  {"errors", errors},
                                  {"deleted_stale", deleted_stale},
                                  {"pruned_dirs", pruned_dirs},
                                  {"sidecar_created", sidecar_created},
                                  {"sidecar_updated", sidecar_updated},
                                  {"sidecar_skipped", sidecar_skipped},
                                  {"total", total},
                                  {"stopped", stopped}};
}

nlohmann::ordered_json StrmAnalysis::to_json() const
{
    return nlohmann::ordered_json{{"source_count", source_count},
                                  {"strm_present", strm_present},
                                  {"missing", missing},
                                  {"invalid", invalid},
                                  {"obsolete", obsolete},
                                  {"sidecar_missing", sidecar_missing},
                                  {"sidecar_present", sidecar_present},
                                  {"sync_root", sync_root},
                                  {"errors", errors},
                                  {"status", status}};
}

Result<StrmFolderResult> generate_strm_folder(const std::string& source_folder_id,
                                              const fs::path& destination_folder,
                                              const StrmFolderOptions& options,
                                              const StopToken& stop,
                                              const StrmProgress& progress)
{
    QV_TRY(auto db, open_index(options));
    // Exceptions end here and become the Result's error. RunFailure is not derived from
    // std::exception, so it needs its own handler to pass its Error on unchanged.
    try {
        IndexTree tree(*db);
        return run_folder(tree, source_folder_id, fs::absolute(destination_folder), options, stop, progress);
    } catch (const RunFailure& failure) {
        return failure.error;
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
}

Result<StrmFolderResult> generate_strm_folder(const std::string& source_folder_id,
                                              const fs::path& destination_folder,
                                              const StrmFolderOptions& options)
{
    return generate_strm_folder(source_folder_id, destination_folder, options, StopToken{}, StrmProgress{});
}

StrmAnalysis analyze_strm_folder(const std::string& source_folder_id,
                                 const fs::path& destination_folder,
                                 const StrmFolderOptions& options,
                                 const StopToken& stop)
{
    StrmAnalysis out;
    // Without a destination there is nothing to compare, so the default values are returned before
    // the index is opened, with no error counted.
    if (destination_folder.empty())
        return out;
    const fs::path destination = fs::absolute(destination_folder);
    // Returns a copy of the analysis as it stands, so counts gathered before a failure are kept
    // along with the error status.
    const auto failed = [&out](std::string_view why) {
        logger()->warn("Analisi STRM fallita: {}", why);
        ++out.errors;
        out.status = "Errore analisi";
        return out;
    };
    auto db = open_index(options);
    if (!db.ok())
        return failed(db.error().message);
    try {
        IndexTree tree(**db);
        const fs::path sync_root = sync_root_of(tree, source_folder_id, destination);
        std::set<std::string> expected;
        (void)walk_tree(tree, source_folder_id, destination, false, stop, [&](const FolderVisit& folder) {
            for (const auto& entry : strm_entries(tree, folder, options.bases)) {
                if (stop.stop_requested())
                    return false;
                ++out.source_count;
                expected.insert(path_key(entry.expected));
                const auto text = read_strm_text(entry.expected);
                // A file that exists but cannot be read counts as missing, just like an absent
                // one.
                if (!text) {
                    ++out.missing;
                    continue;
                }
                ++out.strm_present;
                // Invalid files are a part of the present ones. With 5 entries, one absent and one
                // holding an old link, the result is 4 present, 1 missing and 1 invalid.
                if (*text != text::trim_unicode(generate_link(entry.item, options.bases)))
                    ++out.invalid;
            }
            std::error_code ec;
            for (const auto& entry : tree.sidecars(folder, false)) {
                ++out.source_count;
                // For sidecars only presence is checked; size and content are not compared.
                if (fs::is_regular_file(fs_path(entry.expected), ec))
                    ++out.sidecar_present;
                else
                    ++out.sidecar_missing;
            }
            return !stop.stop_requested();
        });
        out.sync_root = sync_root.string();
        std::error_code ec;
        if (fs::is_directory(fs_path(sync_root), ec)) {
            StaleFiles stale;
            // Used here just to find the stale files, with nothing deleted. The empty sidecar set
            // affects only the list of leftovers, which the analysis does not report.
            collect_stale(sync_root, expected, {}, options.bases, stale);
            out.obsolete = static_cast<std::int64_t>(stale.strm.size());
        }
        // The order matters: a source with no elements gets its own status first, whatever else
        // was found. Otherwise one difference of any listed kind is enough to call for a new
        // synchronisation.
        if (out.source_count == 0)
            out.status = "Nessun elemento STRM";
        else if (out.missing > 0 || out.invalid > 0 || out.obsolete > 0 || out.sidecar_missing > 0)
            out.status = "Da sincronizzare";
        else
            out.status = "Sincronizzato";
        return out;
    } catch (const RunFailure& failure) {
        return failed(failure.error.message);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

} // namespace qv::streaming::strm
