#include "file_manager/folder_ops.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "file_manager/folder_name_rule.h"
#include "file_manager/folder_row_insert.h"
#include "storage/formats/multipart_group.h"
#include "storage/formats/text_scan.h"
#include "storage/index/counter_layout.h"
#include "storage/index/folder_counters.h"
#include "storage/index/folder_names.h"
#include "storage/index/folder_tree.h"
#include "storage/index/index_rows.h"
#include "storage/index/multipart_lookup.h"
#include "storage/index/row_lookup.h"
#include "storage/sqlite/failure.h"

namespace qv::file_manager {

namespace {

namespace sq = storage::sqlite;
using storage::formats::one_line;

std::int64_t unix_seconds(const Clock& clock)
{
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

[[noreturn]] void abort_with(std::string message)
{
    throw sq::TransactionAbort(Error(ErrorCode::invalid_argument, std::move(message)));
}

const text::Regex& file_line_pattern()
{
    // Blanks here never include a line break, so the match stays on its own line.
    static const text::Regex pattern =
        text::Regex::compile(R"(^([^\S\r\n]*(?:filename|nome[^\S\r\n]*file)[^\S\r\n]*:[^\S\r\n]*)[^\r\n]*)",
                             text::kRegexCaseless | text::kRegexMultiline)
            .value();
    return pattern;
}

const text::Regex& part_word_suffix()
{
    static const text::Regex pattern =
        text::Regex::compile(R"(l?part[-_\s]?(\d{1,6})$)", text::kRegexCaseless).value();
    return pattern;
}

const text::Regex& dot_digits_suffix()
{
    static const text::Regex pattern = text::Regex::compile(R"(\.(\d{2,6})$)").value();
    return pattern;
}

std::string numbered(std::string_view base, std::int64_t index)
{
    return fmt::format("{}.{:03d}", base, index);
}

/// The channel of the one active row of `message_id`; nullopt when none; an error when it is ambiguous.
std::optional<std::string>
single_channel_of(sq::Database& db, const storage::index::IdentifierKeys& keys, std::string_view message_id)
{
    std::vector<std::string> channels;
    if (keys.on()) {
        // Stored tokens differ per write: read the active rows and compare the plain forms.
        SQLite::Statement query(db, "SELECT message_id, channel_id FROM files WHERE status = 'active'");
        while (query.executeStep() && channels.size() < 2)
            if (storage::index::plain_identifier(keys, query.getColumn(0).getString()) == message_id)
                channels.push_back(storage::index::plain_identifier(keys, query.getColumn(1).getString()));
    } else {
        SQLite::Statement query(
            db, "SELECT channel_id FROM files WHERE message_id = ? AND status = 'active' LIMIT 2");
        query.bind(1, std::string(message_id));
        while (query.executeStep())
            channels.push_back(query.getColumn(0).getString());
    }
    if (channels.empty())
        return std::nullopt;
    if (channels.size() > 1)
        abort_with("Rinomina ambigua: message_id presente su più channel_id. Passa anche channel_id.");
    return channels.front();
}

/// A new folder goes only below the root or an active folder whose chain is sound, and never deeper than
/// the tree's limit: an active folder under a trashed or missing one would be hidden from every listing.
void require_room_for_child(sq::Database& db, const std::string& parent)
{
    if (parent == ROOT_FOLDER_ID)
        return;
    SQLite::Statement active(db, "SELECT 1 FROM folders WHERE id = ? AND status = 'active'");
    active.bind(1, parent);
    if (!active.executeStep())
        abort_with("Cartella destinazione non trovata.");
    const auto chain = storage::index::folder_chain(db, parent);
    if (!chain.sound())
        abort_with(storage::index::damaged_chain_message());
    if (storage::index::open_ancestor(db, parent) != parent)
        abort_with(storage::index::trashed_destination_message());
    if (chain.depth() + 1 > static_cast<std::size_t>(storage::index::kMaxFolderDepth))
        abort_with(storage::index::too_deep_message());
}

} // namespace

std::string new_folder_id()
{
    // The first ten hex digits of a version-4 UUID are all random: five random bytes are the same thing.
    auto bytes = crypto::random_bytes(5);
    if (!bytes.ok())
        throw std::runtime_error("random source unavailable: " + bytes.error().message);
    return crypto::to_hex(bytes.value());
}

void insert_folder_row(sq::Database& db,
                       std::string_view folder_id,
                       std::string_view name,
                       std::string_view parent_id,
                       const Clock& clock)
{
    insert_folder_row_with(db, folder_id, name, parent_id, clock, {});
}

void insert_folder_row_with(sq::Database& db,
                            std::string_view folder_id,
                            std::string_view name,
                            std::string_view parent_id,
                            const Clock& clock,
                            const std::vector<std::pair<std::string, std::string>>& extra)
{
    const auto columns = table_columns(db, "folders");
    const std::string parent = parent_id.empty() ? std::string(ROOT_FOLDER_ID) : std::string(parent_id);
    require_room_for_child(db, parent);
    const std::int64_t now = unix_seconds(clock);
    std::vector<std::pair<std::string, storage::SqlValue>> values;
    const auto put = [&](const char* column, storage::SqlValue value) {
        if (columns.contains(column))
            values.emplace_back(column, std::move(value));
    };
    put("id", std::string(folder_id));
    put("name", std::string(name));
    put("parent_folders", parent);
    put("status", std::string("active"));
    for (const char* counter : {"files_active_count",
                                "files_active_bytes",
                                "subtree_files_active_count",
                                "subtree_files_active_bytes",
                                "child_folders_active_count",
                                "subtree_folders_active_count"})
        put(counter, std::int64_t{0});
    put("created_at", now);
    put("updated_at", now);
    for (const auto& [column, value] : extra)
        put(column.c_str(), value);
    if (values.empty())
        abort_with("Tabella folders non compatibile: nessuna colonna riconosciuta.");
    std::string names;
    for (const auto& [column, value] : values)
        names += (names.empty() ? "" : ", ") + column;
    SQLite::Statement insert(
        db, "INSERT INTO folders (" + names + ") VALUES (" + sq::placeholders(values.size()) + ")");
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        if (const auto* text = std::get_if<std::string>(&values[i].second))
            insert.bind(at, *text);
        else
            insert.bind(at, std::get<std::int64_t>(values[i].second));
    }
    insert.exec();
    // The triggers count the new child in its parent; its ancestors' subtree count is ours.
    if (const auto layout = storage::index::detect_counter_layout(db); layout && layout->usable())
        storage::index::bump_subtree_folders(db, *layout, FolderId{parent}, 1);
}

Result<std::string> checked_folder_name(std::string_view name)
{
    if (!text::is_valid_utf8(name))
        return Error(ErrorCode::invalid_argument, "Nome cartella non valido: non è testo UTF-8.");
    const std::string clean(text::trim_unicode(name));
    if (clean.empty() || clean == "." || clean == ".." || clean.find('/') != std::string::npos ||
        one_line(clean) != clean)
        return Error(ErrorCode::invalid_argument,
                     "Nome cartella non valido: non può essere vuoto, contenere \"/\" o caratteri di "
                     "controllo, né essere \".\" o \"..\".");
    return clean;
}

Result<FolderCreation> create_folder(const IndexRef& index, std::string_view name, const FolderId& parent)
{
    return create_folder(index, name, parent, system_clock());
}

Result<FolderCreation>
create_folder(const IndexRef& index, std::string_view name, const FolderId& parent, const Clock& clock)
{
    QV_TRY(const std::string clean, checked_folder_name(name));
    const std::string parent_id = folder_or_root(parent).value;
    QV_TRY(auto db, get_db_connection(index.db_path, kFolderOpsTimeoutSeconds));
    FolderCreation out;
    bool parent_gone = false;
    QV_TRY_VOID(sq::write_transaction(*db, [&](sq::Database& conn) {
        out = {}; // a retried body starts over
        parent_gone = false;
        // The parent may have been trashed since the caller showed it: a child there would be an orphan.
        if (parent_id != ROOT_FOLDER_ID) {
            SQLite::Statement active(conn, "SELECT 1 FROM folders WHERE id = ? AND status = 'active'");
            active.bind(1, parent_id);
            if (!active.executeStep()) {
                parent_gone = true;
                return;
            }
        }
        if (auto found = storage::index::find_active_folder_by_name(conn, parent_id, clean)) {
            out.id = FolderId{std::move(*found)};
            return;
        }
        out.id = FolderId{new_folder_id()};
        out.created = true;
        insert_folder_row(conn, out.id.value, clean, parent_id, clock);
    }));
    if (parent_gone)
        return Error(ErrorCode::not_found, "Cartella di destinazione non trovata.");
    return out;
}

Result<std::string> rename_folder(const IndexRef& index, const FolderId& folder, std::string_view new_name)
{
    if (folder.value.empty() || folder.is_root())
        return Error(ErrorCode::invalid_argument, "Non puoi rinominare la Root.");
    QV_TRY(auto db, get_db_connection(index.db_path, kFolderOpsTimeoutSeconds));
    const auto columns = table_columns(*db, "folders");
    if (!columns.contains("name"))
        return Error(ErrorCode::invalid_argument, "La tabella folders non ha la colonna 'name'.");
    QV_TRY(const std::string clean, checked_folder_name(new_name));
    const bool stamped = columns.contains("updated_at");
    const std::int64_t now = unix_seconds(system_clock());
    std::string given;
    QV_TRY_VOID(sq::write_transaction(*db, [&](sq::Database& conn) {
        SQLite::Statement parent_of(conn,
                                    "SELECT COALESCE(NULLIF(parent_folders, ''), '0000000000') FROM folders "
                                    "WHERE id = ? AND status = 'active'");
        parent_of.bind(1, folder.value);
        if (!parent_of.executeStep())
            throw sq::TransactionAbort(
                Error(ErrorCode::not_found, "Cartella non trovata o nel cestino: non rinominata."));
        const std::string parent = parent_of.getColumn(0).getString();
        parent_of.reset();
        // A name an active sibling already has takes the tree's free-name rule, as a move with "rename".
        given = storage::index::next_available_folder_name(conn, parent, clean, folder.value);
        SQLite::Statement rename(conn,
                                 stamped ? "UPDATE folders SET name = ?1, updated_at = ?3 WHERE id = ?2"
                                         : "UPDATE folders SET name = ?1 WHERE id = ?2");
        rename.bind(1, given);
        rename.bind(2, folder.value);
        if (stamped)
            rename.bind(3, now);
        rename.exec();
        // The stored paths of the folder and of everything below it carry its name.
        storage::index::rewrite_subtree_paths(conn, folder.value, now);
    }));
    return given;
}

std::int64_t update_file_row_name(sq::Database& db,
                                  const ColumnSet& columns,
                                  const storage::index::IdentifierKeys& keys,
                                  std::string_view message_id,
                                  std::string_view channel_id,
                                  std::string_view new_name,
                                  const std::optional<std::string>& caption_name,
                                  const Clock& clock)
{
    const bool has_caption = columns.contains("caption");
    std::string sql = "UPDATE files SET file_name = ?1";
    if (columns.contains("original_filename"))
        sql += ", original_filename = ?1";
    if (columns.contains("ext"))
        sql += ", ext = ?2";
    if (has_caption)
        sql += ", caption = ?3";
    if (columns.contains("updated_at"))
        sql += ", updated_at = ?4";
    sql += " WHERE rowid = ?5 AND status = 'active'";
    SQLite::Statement update(db, sql);
    SQLite::Statement read_caption(db, "SELECT caption FROM files WHERE rowid = ? AND status = 'active'");
    const std::string name(new_name);
    const std::string ext = storage::index::file_extension_of(name);
    std::int64_t changed = 0;
    for (const auto rowid : storage::index::find_file_rowids(db, keys, channel_id, message_id)) {
        std::optional<std::string> caption;
        if (has_caption) {
            read_caption.reset();
            read_caption.bind(1, rowid);
            if (!read_caption.executeStep())
                continue; // not active
            if (!read_caption.getColumn(0).isNull())
                caption = rename_caption_file_line(read_caption.getColumn(0).getString(),
                                                   caption_name.value_or(name));
            read_caption.reset();
        }
        update.reset();
        update.clearBindings();
        update.bind(1, name);
        if (columns.contains("ext"))
            update.bind(2, ext);
        if (has_caption) {
            if (caption)
                update.bind(3, *caption);
            else
                update.bind(3);
        }
        if (columns.contains("updated_at"))
            update.bind(4, unix_seconds(clock));
        update.bind(5, rowid);
        changed += update.exec();
    }
    return changed;
}

Result<bool> rename_file(const IndexRef& index, std::string_view message_id, std::string_view new_name)
{
    return rename_file(index, message_id, {}, new_name);
}

Result<bool> rename_file(const IndexRef& index,
                         std::string_view message_id,
                         std::string_view channel_id,
                         std::string_view new_name)
{
    const std::string name(text::trim_unicode(one_line(new_name)));
    if (message_id.empty() || name.empty())
        return false;
    // The index shows a file under its folder by this name alone: a separator or a dot segment would make it
    // a path there and in every view built from the tree (one_line has already turned NUL into a blank).
    if (name == "." || name == ".." || name.find('/') != std::string::npos)
        return Error(ErrorCode::invalid_argument,
                     "Nome file non valido: non può contenere \"/\" né essere \".\" o \"..\".");
    QV_TRY(auto db, get_db_connection(index.db_path, kFolderOpsTimeoutSeconds));
    const auto columns = table_columns(*db, "files");
    if (!columns.contains("file_name"))
        return Error(ErrorCode::invalid_argument, "La tabella files non ha la colonna 'file_name'.");
    const Clock& clock = system_clock();
    bool renamed = false;
    QV_TRY_VOID(sq::write_transaction(*db, [&](sq::Database& conn) {
        renamed = false;
        if (storage::is_virtual_message_id(message_id)) {
            auto group = storage::index::fetch_group_from_db(conn, message_id, index.keys.cipher.get());
            if (!group.ok())
                throw sq::TransactionAbort(group.error());
            for (const auto& part : group->parts) {
                const auto physical =
                    multipart_renamed_part(part.file_name, name, part.index, part.caption, part.ext);
                renamed |= update_file_row_name(conn,
                                                columns,
                                                index.keys,
                                                part.message_id,
                                                part.channel_id,
                                                physical,
                                                physical,
                                                clock) > 0;
            }
            return;
        }
        std::string channel(channel_id);
        if (channel.empty()) {
            auto single = single_channel_of(conn, index.keys, message_id);
            if (!single)
                return;
            channel = std::move(*single);
        }
        renamed = update_file_row_name(
                      conn, columns, index.keys, message_id, channel, name, std::nullopt, clock) > 0;
    }));
    return renamed;
}

std::string rename_caption_file_line(std::string_view caption, std::string_view new_name)
{
    if (caption.empty())
        return std::string(caption);
    const auto match = file_line_pattern().search(caption);
    if (!match)
        return std::string(caption);
    std::string out(caption.substr(0, match->end(1)));
    out += text::trim_unicode(one_line(new_name));
    out += caption.substr(match->end(0));
    return out;
}

std::string multipart_renamed_part(std::string_view old_name,
                                   std::string_view new_base_name,
                                   std::int64_t part_index,
                                   std::string_view caption,
                                   std::string_view ext)
{
    if (const auto parsed = storage::parse_part_name(old_name, caption, ext))
        return numbered(new_base_name, parsed->index);
    if (const auto m = part_word_suffix().search(old_name))
        return numbered(new_base_name, std::stoll(std::string(m->group(1))));
    if (const auto m = dot_digits_suffix().search(old_name))
        return std::string(new_base_name) + "." + std::string(m->group(1));
    if (part_index > 0)
        return numbered(new_base_name, part_index);
    return std::string(new_base_name);
}

} // namespace qv::file_manager
