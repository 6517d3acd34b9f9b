/*
 * Turns rows of the file index into Telegram caption jobs, then works out the caption text and the
 * peer for a job; it edits no message itself. Loading reads rows through one reader that makes the
 * stored identifiers plain and keeps to the selected channels, for the whole selection or only for
 * the queue of dirty files. Building takes those records, drops trash, groups multi-part files,
 * resolves folder paths and returns jobs sorted by channel and message. The order matters:
 * building expects bare channel ids and all parts of a file among its records, which the loading
 * step provides.
 */
#include "channels/captions/caption_jobs.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include <SQLiteCpp/Statement.h>

#include "base/env.h"
#include "base/text/unicode.h"
#include "storage/formats/caption_format.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/formats/multipart_group.h"
#include "storage/formats/text_scan.h"
#include "storage/index/caption_sync.h"
#include "storage/index/channel_id_lookup.h"
#include "storage/index/row_lookup.h"

namespace qv::channels::captions {

namespace {

namespace ix = storage::index;
namespace sq = storage::sqlite;

// Cap on each climb from a folder to its ancestors, so parent links that form a loop cannot keep
// it running.
constexpr int kMaxFolderSteps = 500;
// Keeps the bound parameters of one statement few, since SQLite limits how many a statement may
// have; the channel spellings and hashes are bound in the same query.
constexpr std::size_t kParentsPerQuery = 200;
// The order is a contract with RowReader::read, which fetches by index: 1 is message_id, 9 is
// date, and the additional info appended by select() is 10. A column inserted here shifts every
// later index.
constexpr const char* kColumns =
    "rowid, message_id, channel_id, file_name, caption, status, parent_id, ext, peso, date";

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

std::string folded(std::string_view text)
{
    return storage::formats::fold_case(text);
}

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A blank status counts as active, so rows without one stay in; any other word than "active", in
// whatever case, does not.
bool is_active(std::string_view status)
{
    const std::string s = folded(text::trim_unicode(status));
    return s.empty() || s == "active";
}

/// Reads files rows of the selection with the identifier keys: the channel column or its lookup hash.
class RowReader
{
public:
    RowReader(sq::Database& db, const ix::IdentifierKeys& keys, const std::vector<std::string>& channels)
        : m_db(db)
        , m_keys(keys)
    {
        // Bare ids, for comparing with the plain channel of a row that has been read. The variants
        // below serve the SQL instead, where the column may hold another spelling.
        for (const auto& channel : channels) {
            if (!trimmed(channel).empty()) {
                m_selected.insert(ix::bare_cid(trimmed(channel)));
            }
        }
        m_variants = ix::selected_channel_variants(channels);
        const auto columns = file_manager::table_columns(db, "files");
        // When the table has no such column, an empty SQL literal takes its place, so the result
        // keeps the same number of columns and index 10 stays valid.
        m_info = columns.contains("additional_info") ? "additional_info" : "''";
        // Both conditions are needed: hashes can be computed only with the keys on, and a query
        // naming an absent column would fail to prepare.
        m_hashed = keys.on() && columns.contains(ix::kChannelLookupHashColumn);
    }

    [[nodiscard]] bool empty_selection() const { return m_selected.empty(); }

    [[nodiscard]] bool selected(const DecryptedFileRecord& r) const
    {
        return m_selected.contains(r.channel_id);
    }

    /// Rows of the selected channels matching `where` (bound by `bind` from parameter 1).
    std::vector<DecryptedFileRecord> channel_rows(const std::string& where,
                                                  const std::function<int(SQLite::Statement&)>& bind = {})
    {
        // The channel test is wrapped in its own parentheses so that the AND added after it
        // applies to the hash branch too; without them, rows matched by the plain spelling would
        // escape `where`.
        std::string sql = select() + " WHERE (channel_id IN (" + sq::placeholders(m_variants.size()) + ")";
        if (m_hashed) {
            sql += " OR " + std::string(ix::kChannelLookupHashColumn) + " IN (" +
                   sq::placeholders(m_variants.size()) + ")";
        }
        sql += ")" + (where.empty() ? std::string() : " AND (" + where + ")") + " ORDER BY rowid";
        SQLite::Statement query(m_db, sql);
        // Binding follows the order of the placeholders: all variants, then their hashes when
        // hashing is on, then whatever `bind` adds from first_free_parameter() on.
        int at = 1;
        for (const auto& v : m_variants) {
            query.bind(at++, v);
        }
        if (m_hashed) {
            for (const auto& v : m_variants) {
                query.bind(at++, ix::channel_lookup_hash(m_keys, v));
            }
        }
        if (bind) {
            bind(query);
        }
        return read(query, true);
    }

    // Does not check the channel, unlike channel_rows: the caller has to test selected() on the
    // result. Nothing when the row is gone.
    std::optional<DecryptedFileRecord> by_rowid(std::int64_t rowid)
    {
        SQLite::Statement query(m_db, select() + " WHERE rowid = ?");
        query.bind(1, rowid);
        auto rows = read(query, false);
        if (rows.empty()) {
            return std::nullopt;
        }
        return rows.front();
    }

    // The 1-based position just after the channel parameters. With 4 variants it is 5, or 9 when
    // the hashes are bound as well (4 * 2 + 1).
    [[nodiscard]] std::size_t first_free_parameter() const
    {
        return m_variants.size() * (m_hashed ? 2 : 1) + 1;
    }

    [[nodiscard]] const std::vector<std::string>& variants() const { return m_variants; }

private:
    std::string select() const { return std::string("SELECT ") + kColumns + ", " + m_info + " FROM files"; }

    // Fills records from the current statement, keeping both the stored identifiers and their
    // plain forms: the stored ones travel on to the job, the plain ones serve for comparing,
    // grouping and addressing.
    std::vector<DecryptedFileRecord> read(SQLite::Statement& query, bool selected_only)
    {
        std::vector<DecryptedFileRecord> out;
        while (query.executeStep()) {
            const auto text = [&](int i) {
                return sq::column_text(query.getColumn(i));
            };
            DecryptedFileRecord r;
            r.encrypted_message_id = text(1);
            r.encrypted_channel_id = text(2);
            r.message_id = trimmed(ix::plain_identifier(m_keys, r.encrypted_message_id));
            r.channel_id = ix::bare_cid(trimmed(ix::plain_identifier(m_keys, r.encrypted_channel_id)));
            r.file_name = text(3);
            r.caption = text(4);
            r.status = text(5);
            r.parent_id = text(6);
            r.ext = text(7);
            // A NULL size is read as 0.
            r.peso = query.getColumn(8).isNull() ? 0.0 : query.getColumn(8).getDouble();
            r.date = text(9);
            r.additional_info = text(10);
            r.loaded_at = m_loaded_at;
            if (selected_only && !selected(r)) {
                continue; // a token that happens to equal a spelling: another channel's row
            }
            out.push_back(std::move(r));
        }
        return out;
    }

    // The database and the keys are held by reference, so both must outlive the reader.
    sq::Database& m_db;
    const ix::IdentifierKeys& m_keys;
    // Taken once when the reader is built, before its first query, so all records of one reader
    // carry the same time and a change made after it can be told as later.
    std::int64_t m_loaded_at = now_seconds();
    std::set<std::string> m_selected;
    std::vector<std::string> m_variants;
    std::string m_info;
    bool m_hashed = false;
};

using PartKey = std::pair<std::string, std::string>; // (parent id, base name folded)

// Identifies the multi-part file a record belongs to: the same folder and the same base name, case
// ignored. Nothing for a file that is no part, or for a part without a folder or base name, since
// such a key would join unrelated files.
std::optional<PartKey> part_key(const DecryptedFileRecord& r)
{
    const auto part = storage::parse_part_name(r.file_name, r.caption, r.ext);
    if (!part || r.parent_id.empty() || part->base_name.empty()) {
        return std::nullopt;
    }
    return PartKey{r.parent_id, folded(part->base_name)};
}

using RecordKey = std::pair<std::string, std::string>; // (bare channel, message)

// Message ids repeat between channels, so a record is told apart by channel and message together.
RecordKey key_of(const DecryptedFileRecord& r)
{
    return {r.channel_id, r.message_id};
}

/// The other active parts of the multi-part files among `records`, from their folders.
std::vector<DecryptedFileRecord> with_siblings(RowReader& reader, std::vector<DecryptedFileRecord> records)
{
    // Part numbers and totals come from counting the parts present, so a dirty part alone would
    // give a wrong count. Only the keys of actual parts are gathered; a list without parts returns
    // unchanged and costs no query.
    std::set<PartKey> keys;
    for (const auto& r : records) {
        if (auto k = part_key(r)) {
            keys.insert(*k);
        }
    }
    if (keys.empty()) {
        return records;
    }
    // Records already in the list are marked first, so a dirty part keeps its own entry, with its
    // dirty reason, and is not added again as a sibling.
    std::set<RecordKey> have;
    for (const auto& r : records) {
        have.insert(key_of(r));
    }
    std::set<std::string> parent_set;
    for (const auto& k : keys) {
        parent_set.insert(k.first);
    }
    const std::vector<std::string> parents(parent_set.begin(), parent_set.end());
    // Folders go in slices: 450 of them make three queries, of 200, 200 and 50.
    for (std::size_t i = 0; i < parents.size(); i += kParentsPerQuery) {
        const std::vector<std::string> slice(
            parents.begin() + static_cast<std::ptrdiff_t>(i),
            parents.begin() + static_cast<std::ptrdiff_t>(std::min(parents.size(), i + kParentsPerQuery)));
        // The folder ids come after the channel parameters in the statement; starting at 1 would
        // overwrite the channel bindings.
        const int first = static_cast<int>(reader.first_free_parameter());
        auto rows = reader.channel_rows("parent_id IN (" + sq::placeholders(slice.size()) + ")",
                                        [&](SQLite::Statement& q) {
                                            int at = first;
                                            for (const auto& p : slice) {
                                                q.bind(at++, p);
                                            }
                                            return at;
                                        });
        for (auto& r : rows) {
            const auto k = part_key(r);
            // The query returns everything in those folders, so other files, inactive rows and
            // records already present are dropped here. The siblings added carry no dirty reason.
            if (!is_active(r.status) || !k || !keys.contains(*k) || have.contains(key_of(r))) {
                continue;
            }
            // The key is stored before the record is moved from, as the move may leave its strings
            // empty.
            have.insert(key_of(r));
            records.push_back(std::move(r));
        }
    }
    return records;
}

// Giving devices implies media: a caption that is not a media one fails even with `media_only`
// off, because the device id is read from the caption. With neither filter set, the caption is not
// parsed at all.
bool passes_media_filter(const DecryptedFileRecord& r, bool media_only, const std::set<std::string>& devices)
{
    if (!media_only && devices.empty()) {
        return true;
    }
    const auto parsed = storage::parse_caption(r.caption);
    if (!parsed.is_media()) {
        return false;
    }
    return devices.empty() || devices.contains(trimmed(parsed.value("device_id")));
}

// Blank ids are dropped, so a list holding only blanks yields an empty set, which means no device
// filter rather than one that matches nothing.
std::set<std::string> device_set(const std::vector<std::string>& ids)
{
    std::set<std::string> out;
    for (const auto& id : ids) {
        if (!trimmed(id).empty()) {
            out.insert(trimmed(id));
        }
    }
    return out;
}

bool is_root_name(std::string_view segment)
{
    const std::string f = folded(segment);
    return f == "root" || f == "radice" || f == "cartella radice";
}

std::vector<std::string> split_path(std::string_view path)
{
    std::vector<std::string> out;
    std::string current;
    const auto flush = [&] {
        std::string seg = trimmed(current);
        if (!seg.empty()) {
            out.push_back(std::move(seg));
        }
        current.clear();
    };
    for (const char c : path) {
        if (c == '/' || c == '\\') {
            flush();
        } else {
            current.push_back(c);
        }
    }
    flush();
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep = "/")
{
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) {
            out += sep;
        }
        out += p;
    }
    return out;
}

// Removes a leading root name only, so "Root/Foto/2024" becomes "Foto/2024" while a folder called
// "root" deeper down stays. A path of just "Root" becomes empty, which sends folder_context to the
// parent links.
std::string normalized_stored_path(std::string_view path)
{
    auto segments = split_path(path);
    if (!segments.empty() && is_root_name(segments.front())) {
        segments.erase(segments.begin());
    }
    return join(segments);
}

// Looks only at the text after the last '/', so a trashed folder earlier in the path is left to
// trash_segment.
bool trash_name(std::string_view text)
{
    const auto slash = text.rfind('/');
    const std::string last = folded(slash == std::string_view::npos ? text : text.substr(slash + 1));
    return last.starts_with(".trashed-") || last.starts_with(".trash-") || last.starts_with("trashed-");
}

// A segment counts when it equals a trash name or begins with one followed by a space, '-' or '_'.
// "Cestino 2" matches, "trashcan" does not.
bool trash_segment(std::string_view path)
{
    for (const auto& segment : split_path(path)) {
        const std::string s = folded(segment);
        if (s == ".trash" || s == ".trashed" || s == "trash" || s == "cestino" || s == "deleted") {
            return true;
        }
        for (const char* prefix : {"cestino ", "cestino-", "cestino_", "trash ", "trash-", "trash_"}) {
            if (s.starts_with(prefix)) {
                return true;
            }
        }
    }
    return false;
}

// Strips outer slashes from both sides before joining, so there is exactly one '/' between them,
// and none in front when the folder is empty.
std::string path_for_file(const std::string& folder_path, std::string_view file_name)
{
    const auto strip = [](std::string_view t) {
        std::string s = trimmed(t);
        const auto a = s.find_first_not_of('/');
        if (a == std::string::npos) {
            return std::string();
        }
        const auto b = s.find_last_not_of('/');
        return s.substr(a, b - a + 1);
    };
    const std::string folder = strip(folder_path);
    const std::string name = strip(file_name);
    return folder.empty() ? name : folder + "/" + name;
}

// The numeric value used for sorting; an id that is empty, has any other character than digits, or
// cannot be parsed gives 0 and so sorts ahead of the numbered ones in its channel.
std::int64_t message_number(const std::string& id)
{
    const bool digits =
        !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
        return 0;
    }
    return parse_int_text(id).value_or(0);
}

} // namespace

// Shows the position only for a real multi-part file: "film.mkv (2/3)" for part 2 of 3, the bare
// name when the total is 1 or less.
std::string TelegramCaptionJob::title() const
{
    if (part_total > 1) {
        return file_name + " (" + std::to_string(part_index) + "/" + std::to_string(part_total) + ")";
    }
    return file_name;
}

// The full mode takes the active rows of the selection directly; the dirty mode follows the queue
// and adds the missing sibling parts. Both then pass the same media and device filter. A selection
// of blanks only returns an empty list before the database is opened.
Result<std::vector<DecryptedFileRecord>>
load_caption_candidate_records(const file_manager::IndexRef& index,
                               const std::vector<std::string>& selected_channels,
                               const CandidateOptions& options)
{
    std::set<std::string> selection;
    for (const auto& c : selected_channels) {
        if (!trimmed(c).empty()) {
            selection.insert(c);
        }
    }
    if (selection.empty()) {
        return std::vector<DecryptedFileRecord>{};
    }
    QV_TRY(auto db, file_manager::get_db_connection(index.db_path, 45.0));
    try {
        // Runs before the reader is built, because the reader looks at the table's columns once,
        // in its constructor, and settles there whether to search by hash.
        QV_TRY_VOID(ix::ensure_lookup_hashes(*db, index.keys));
        RowReader reader(*db, index.keys, selected_channels);
        std::vector<DecryptedFileRecord> records;
        if (!options.dirty_only) {
            for (auto& r : reader.channel_rows("")) {
                if (is_active(r.status)) {
                    records.push_back(std::move(r));
                }
            }
        } else {
            // The folder queue becomes message entries first, committed, so the walk is not repeated.
            QV_TRY_VOID(
                sq::write_transaction(*db, [](sq::Database& conn) { ix::materialize_dirty_folders(conn); }));
            // Newest first matters: when several queue entries lead to the same record, `have`
            // keeps the first one met, so the record carries the latest reason and time.
            SQLite::Statement dirty(
                *db,
                "SELECT channel_id, message_id, reason, COALESCE(updated_at, 0)"
                " FROM telegram_caption_dirty_files ORDER BY COALESCE(updated_at, 0) DESC");
            std::set<RecordKey> have;
            while (dirty.executeStep()) {
                const std::string stored_channel = sq::column_text(dirty.getColumn(0));
                const std::string stored_message = sq::column_text(dirty.getColumn(1));
                const std::string plain_channel = trimmed(ix::plain_identifier(index.keys, stored_channel));
                const std::string plain_message = trimmed(ix::plain_identifier(index.keys, stored_message));
                // The identifiers are tried as stored first. Only when that finds no row are the
                // spellings of the plain channel tried with the plain message id, stopping at the
                // first that does.
                std::vector<std::int64_t> rowids =
                    ix::find_file_rowids(*db, index.keys, stored_channel, stored_message);
                for (const auto& variant : ix::channel_variants(plain_channel)) {
                    if (!rowids.empty()) {
                        break;
                    }
                    rowids = ix::find_file_rowids(*db, index.keys, variant, plain_message);
                }
                for (const auto rowid : rowids) {
                    auto r = reader.by_rowid(rowid);
                    // by_rowid does not filter, so the selection is enforced here: the queue
                    // covers all channels, also the ones not selected.
                    if (!r || !reader.selected(*r) || !is_active(r->status) || have.contains(key_of(*r))) {
                        continue;
                    }
                    r->dirty_reason = sq::column_text(dirty.getColumn(2));
                    r->dirty_updated_at = dirty.getColumn(3).getInt64();
                    have.insert(key_of(*r));
                    records.push_back(std::move(*r));
                }
            }
            // Not needed in the full mode, where the list already holds every active row of the
            // selected channels.
            records = with_siblings(reader, std::move(records));
        }
        const auto devices = device_set(options.device_ids);
        // Applied after the siblings are added, so they are filtered like the rest and a part
        // found through the queue brings in none that fails the filter.
        std::erase_if(records, [&](const DecryptedFileRecord& r) {
            return !passes_media_filter(r, options.media_only, devices);
        });
        return records;
    } catch (const std::exception& e) {
        // Exceptions from SQLite or the helpers end here as an error result, so callers need not
        // catch them.
        return sq::to_error(e);
    }
}

// Unlike the candidate loader, this returns rows of any status, with no media filter and no dirty
// reason. An empty selection gives an empty list, not all channels.
Result<std::vector<DecryptedFileRecord>> load_channel_file_records(const file_manager::IndexRef& index,
                                                                   const std::vector<std::string>& channels)
{
    QV_TRY(auto db, file_manager::get_db_connection(index.db_path, 45.0));
    try {
        QV_TRY_VOID(ix::ensure_lookup_hashes(*db, index.keys));
        RowReader reader(*db, index.keys, channels);
        if (reader.empty_selection()) {
            return std::vector<DecryptedFileRecord>{};
        }
        return reader.channel_rows("");
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
}

// Resolves for each folder its path below the root and whether it, or a folder above it, is
// deleted. An empty `required` means every folder; a set holding only blank ids resolves none.
FolderContext folder_context(sq::Database& db, const std::set<std::string>& required)
{
    struct Folder
    {
        std::string name, path, parent, status;
    };

    // The whole table is read up front, even for a few required ids, because the climbs below may
    // need any ancestor.
    std::map<std::string, Folder> folders;
    SQLite::Statement query(db, "SELECT id, name, path, parent_folders, status FROM folders");
    while (query.executeStep()) {
        folders[sq::column_text(query.getColumn(0))] = Folder{sq::column_text(query.getColumn(1)),
                                                              sq::column_text(query.getColumn(2)),
                                                              sq::column_text(query.getColumn(3)),
                                                              sq::column_text(query.getColumn(4))};
    }
    const std::string root(file_manager::ROOT_FOLDER_ID);
    FolderContext out;
    const auto compute = [&](const std::string& id) {
        // The root needs no row: its path is empty and it is not tested for deletion.
        if (id == root) {
            out.paths[id] = "";
            return;
        }
        const auto it = folders.find(id);
        // An unknown id gets no entry in `paths`; users of the result take a missing entry as an
        // empty path.
        if (it == folders.end()) {
            return;
        }
        std::string path = normalized_stored_path(it->second.path);
        // The stored path wins. Only when it is empty is one built from the names, climbing to the
        // root and skipping blank and root names.
        if (path.empty()) {
            std::vector<std::string> names;
            std::string at = id;
            for (int step = 0; step < kMaxFolderSteps && !at.empty() && at != root; ++step) {
                const auto f = folders.find(at);
                if (f == folders.end()) {
                    break;
                }
                const std::string name = trimmed(f->second.name);
                if (!name.empty() && !is_root_name(name)) {
                    names.push_back(name);
                }
                at = f->second.parent;
            }
            // The climb collects the names from the inside out: "2024" then "Foto" must be turned
            // round to give "Foto/2024".
            std::reverse(names.begin(), names.end());
            path = join(names);
        }
        out.paths[id] = path;
        // A second climb, starting at the folder itself, so a live folder inside a deleted one is
        // marked as deleted too. It runs whether the path was stored or built.
        std::string at = id;
        for (int step = 0; step < kMaxFolderSteps && !at.empty() && at != root; ++step) {
            const auto f = folders.find(at);
            if (f == folders.end()) {
                break;
            }
            if (folded(trimmed(f->second.status)) == "deleted") {
                out.deleted.insert(id);
                break;
            }
            at = f->second.parent;
        }
    };
    if (required.empty()) {
        for (const auto& [id, _] : folders) {
            compute(id);
        }
    } else {
        for (const auto& id : required) {
            if (!trimmed(id).empty()) {
                compute(trimmed(id));
            }
        }
    }
    return out;
}

// Brings a folder path to the form used in captions: forward slashes, no doubles, none in front
// and one at the end. An empty result stays empty, without a slash.
std::string caption_folder_path(std::string_view path, std::string_view file_name)
{
    std::string text;
    for (const char c : path) {
        const char d = c == '\\' ? '/' : c;
        if (d == '/' && !text.empty() && text.back() == '/') {
            continue;
        }
        text.push_back(d);
    }
    text = trimmed(text);
    while (!text.empty() && text.front() == '/') {
        text.erase(text.begin());
    }
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    // Trimmed again because removing the outer slashes can bare new spaces: "/ Foto /" leaves "
    // Foto " at this point.
    text = trimmed(text);
    std::string name = trimmed(file_name);
    if (const auto slash = name.rfind('/'); slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    if (!name.empty()) {
        // A path may end in the file's own name, which does not belong in the folder.
        // "Docs/Report.pdf" with the file "report.pdf" has 15 characters, less 10 for the name and
        // 1 for the slash leaves "Docs", returned as "Docs/". A path that is only the name becomes
        // empty.
        const std::string f_text = folded(text);
        const std::string f_name = folded(name);
        if (f_text == f_name) {
            text.clear();
        } else if (f_text.size() > f_name.size() + 1 && f_text.ends_with("/" + f_name)) {
            text = text.substr(0, text.size() - name.size() - 1);
        }
    }
    return text.empty() ? text : text + "/";
}

// Any one sign is enough: an inactive status, a deleted folder at any level, a trash prefix on the
// name or caption, or a trash segment in the path. The file name is tested as a segment as well,
// so "trash-1.jpg" counts even in an ordinary folder.
bool record_is_trash(const DecryptedFileRecord& record, const FolderContext& folders)
{
    if (!is_active(record.status) || folders.deleted.contains(record.parent_id)) {
        return true;
    }
    if (trash_name(record.file_name) || trash_name(record.caption)) {
        return true;
    }
    const auto it = folders.paths.find(record.parent_id);
    const std::string folder_path = it == folders.paths.end() ? std::string() : it->second;
    return trash_segment(folder_path) || trash_segment(path_for_file(folder_path, record.file_name));
}

// Expects records whose `channel_id` is already bare, as the loaders give them: only the selection
// is normalized here, so a record with another spelling would be passed over. The candidate and
// kept lists point into `records`, which must stay unchanged during the call.
CaptionBuildResult build_caption_jobs(sq::Database& db,
                                      const std::vector<std::string>& selected_channels,
                                      const std::vector<DecryptedFileRecord>& records,
                                      const JobOptions& options)
{
    std::set<std::string> selection;
    for (const auto& c : selected_channels) {
        if (!trimmed(c).empty()) {
            selection.insert(ix::bare_cid(trimmed(c)));
        }
    }
    const auto devices = device_set(options.device_ids);
    std::vector<const DecryptedFileRecord*> candidates;
    std::set<std::string> parents;
    for (const auto& r : records) {
        if (!selection.contains(r.channel_id) || trimmed(r.message_id).empty() ||
            trimmed(r.file_name).empty()) {
            continue;
        }
        if (!passes_media_filter(r, options.media_only, devices)) {
            continue;
        }
        candidates.push_back(&r);
        parents.insert(r.parent_id);
    }
    CaptionBuildResult out;
    if (candidates.empty()) {
        return out;
    }
    // The parent set has at least one entry here, since an empty candidate list has returned
    // already; an empty set would resolve the whole table.
    const FolderContext folders = folder_context(db, parents);
    std::vector<const DecryptedFileRecord*> kept;
    for (const auto* r : candidates) {
        // Trash goes out before the grouping, so a trashed part takes no position and does not add
        // to a file's total.
        if (record_is_trash(*r, folders)) {
            ++out.skipped_trash;
        } else {
            kept.push_back(r);
        }
    }
    std::vector<storage::MultipartRow> rows;
    rows.reserve(kept.size());
    for (const auto* r : kept) {
        rows.push_back(storage::MultipartRow{trimmed(r->message_id),
                                             r->file_name,
                                             r->peso,
                                             r->date,
                                             r->channel_id,
                                             r->ext,
                                             r->parent_id,
                                             r->caption});
    }
    const storage::GroupedRows grouped = storage::group_rows(rows);

    struct Position
    {
        std::string base;
        std::int64_t index = 0, total = 0;
    };

    // Positions come from the order of the parts within their group, starting at 1, and the total
    // is the size of the group: three grouped parts become 1/3, 2/3 and 3/3.
    std::map<std::pair<std::string, std::string>, Position> positions; // (message, channel)
    for (const auto& group : grouped.groups) {
        for (std::size_t i = 0; i < group.parts.size(); ++i) {
            positions[{group.parts[i].message_id, group.parts[i].channel_id}] =
                Position{group.base_name,
                         static_cast<std::int64_t>(i + 1),
                         static_cast<std::int64_t>(group.parts.size())};
        }
    }
    const std::string self_id = trimmed(options.self_user_id);
    const std::int64_t built_at = now_seconds();
    for (const auto* r : kept) {
        const std::string message = trimmed(r->message_id);
        const auto key = std::make_pair(message, r->channel_id);
        const auto pos = positions.find(key);
        if (pos == positions.end() && grouped.hidden.contains(key)) {
            continue; // a second copy of a part already chosen for its position
        }
        // The name says it is a part, but the grouping gave it no position. It is counted and left
        // out, as a job for it would carry no part number, as if it were a whole file.
        if (pos == positions.end() && storage::parse_part_name(r->file_name, r->caption, r->ext)) {
            ++out.skipped_unreliable;
            continue;
        }
        TelegramCaptionJob job;
        // The stored identifiers are preferred; the plain ones step in for records that were not
        // filled from the index.
        job.encrypted_message_id = r->encrypted_message_id.empty() ? message : r->encrypted_message_id;
        job.encrypted_channel_id = r->encrypted_channel_id.empty() ? r->channel_id : r->encrypted_channel_id;
        job.message_id = message;
        job.channel_id = r->channel_id;
        // All parts of a file share the group's base name here; the row's own name is kept in
        // `source_file_name`.
        job.file_name = pos != positions.end() ? pos->second.base : trimmed(r->file_name);
        if (pos != positions.end()) {
            job.part_index = pos->second.index;
            job.part_total = pos->second.total;
        }
        job.current_caption = r->caption;
        job.dirty_reason = r->dirty_reason.value_or("");
        // Saved Messages only for a record stored under the account itself or marked so: a Media caption
        // alone (a cover image in a channel) must never address another message of the same id.
        const bool saved = storage::is_saved_messages_peer(r->channel_id) ||
                           (!self_id.empty() && ix::bare_cid(self_id) == r->channel_id) ||
                           ix::additional_info_marks_saved_messages(r->additional_info);
        job.peer_kind = saved ? "self" : "";
        const auto folder = folders.paths.find(r->parent_id);
        job.path = caption_folder_path(folder == folders.paths.end() ? std::string() : folder->second,
                                       job.file_name);
        job.device_id = trimmed(storage::parse_caption(r->caption).value("device_id"));
        // The time the row was read is preferred to the time of building, so that a change made
        // between the two still counts as newer than the job.
        job.built_at = r->loaded_at > 0 ? r->loaded_at : built_at;
        job.source_file_name = r->file_name;
        job.source_parent_id = r->parent_id;
        out.jobs.push_back(std::move(job));
    }
    std::sort(out.jobs.begin(), out.jobs.end(), [](const TelegramCaptionJob& a, const TelegramCaptionJob& b) {
        if (a.channel_id != b.channel_id) {
            return a.channel_id < b.channel_id;
        }
        // Message ids compare as numbers, since as text "10" would come before "9". Channel ids
        // compare as text, which is enough to keep the jobs of a channel together.
        const auto na = message_number(a.message_id), nb = message_number(b.message_id);
        if (na != nb) {
            return na < nb;
        }
        return a.file_name < b.file_name;
    });
    return out;
}

// Leaving the path out is done by emptying it; otherwise it is brought to the caption form here,
// so callers may pass a raw folder path.
Result<std::string> build_quiverly_caption(storage::CaptionBuild args)
{
    args.path = args.include_path ? caption_folder_path(args.path, args.file_name) : std::string();
    return storage::build_caption(args);
}

// Works from the stored caption alone, used both as the Telegram and the database caption; nothing
// is fetched. The original path is handed over only when the job asks to update it.
Result<std::string> expected_caption(const TelegramCaptionJob& job, bool include_file_name, bool include_path)
{
    storage::CaptionBuild args;
    args.telegram_caption = job.current_caption;
    args.db_caption = job.current_caption;
    args.file_name = job.file_name;
    args.path = job.path;
    args.include_file_name = include_file_name;
    args.include_path = include_path;
    args.part_index = job.part_index;
    args.part_total = job.part_total;
    if (job.update_original_path) {
        args.original_path = job.original_path;
    }
    args.update_original_path = job.update_original_path;
    return build_quiverly_caption(args);
}

// Saved Messages belong to the user account, so a bot is refused with an error instead of being
// sent to some other peer.
Result<CaptionPeer> caption_peer_for_job(const TelegramCaptionJob& job, bool actor_is_main)
{
    if (job.peer_kind == "self") {
        if (!actor_is_main) {
            return Error(ErrorCode::permission_denied, "un bot non puo' modificare i Messaggi salvati");
        }
        return CaptionPeer{true, 0};
    }
    try {
        // A channel id that cannot be converted throws std::invalid_argument, which is turned into
        // an error result for this job; other exceptions pass through.
        return CaptionPeer{false, ix::mtproto_cid(job.channel_id)};
    } catch (const std::invalid_argument& e) {
        return Error(ErrorCode::invalid_argument, e.what());
    }
}

} // namespace qv::channels::captions
