/*
 * Walks a folder tree in the main database and describes it as the folders and items of a package,
 * with the message references that make up each file. A MainLookup holds one connection and
 * remembers what it has read; collect_package_tree and estimate_app_package_size drive it breadth
 * first through folder_contents and file_parts. get_cached_app_package resolves the root, collects
 * the tree, hashes both into a key with package_signature and asks the cache index for it. The
 * lookup changes its maps and prepared statements without a lock, so one object serves one thread
 * at a time.
 */
#include "bot/delivery/app_packages/package_tree.h"

#include <deque>
#include <set>
#include <system_error>
#include <unordered_set>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/crypto/digest.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "bot/delivery/app_packages/package_cache_index.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_tree.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/bot_index_reads.h"
#include "storage/index/multipart_lookup.h"
#include "storage/media/media_db.h"
#include "storage/sqlite/connection.h"

namespace qv::bot::app_packages {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::atomic<std::int64_t> g_connections{0};

auto logger()
{
    return log::get("bot");
}

std::string trimmed(const std::string& text)
{
    return std::string(text::trim_ascii(text));
}

std::unique_ptr<SQLite::Database> open_main()
{
    auto opened = storage::bot::connect_main_db();
    if (!opened.ok())
        return nullptr;
    g_connections.fetch_add(1);
    return std::move(opened).value();
}

// Keeps the SQLite storage type, because positive_int takes an integer as it is but parses text
// and floating-point values.
json column_value(const SQLite::Column& column)
{
    if (column.isNull())
        return nullptr;
    if (column.isInteger())
        return column.getInt64();
    if (column.isFloat())
        return column.getDouble();
    return column.getString();
}

struct RawPart
{
    std::string message_id;
    std::string file_name;
    std::string channel_id;
    json size;
};

/// An object with its keys in the order added, built without operator[]'s search per key.
class Fields final
{
public:
    explicit Fields(std::size_t count) { m_object.reserve(count); }

    Fields& add(const char* key, ordered_json value)
    {
        // No check for a repeated key is made here, so callers must add a key once.
        m_object.emplace_back(key, std::move(value));
        return *this;
    }

    ordered_json done() { return ordered_json(std::move(m_object)); }

private:
    ordered_json::object_t m_object;
};

// Turns rows into the refs array of an item, dropping repeated messages. The index counts rows and
// not kept parts: rows A, B, A, C give part_index 1, 2 and 4, so a kept part holds its place in
// the group.
ordered_json parts_payload(const std::vector<RawPart>& rows)
{
    ordered_json out = ordered_json::array();
    out.get_ref<ordered_json::array_t&>().reserve(rows.size());
    std::set<std::pair<std::string, std::string>> seen;
    std::int64_t number = 0;
    for (const auto& row : rows) {
        ++number;
        if (rows.size() > 1 && !seen.emplace(row.channel_id, row.message_id).second)
            continue;
        out.push_back(Fields(5)
                          .add("part_index", number)
                          .add("channel_id", row.channel_id)
                          .add("message_id", row.message_id)
                          .add("file_name", clean_name(std::string_view(row.file_name)))
                          .add("size", positive_int(row.size))
                          .done());
    }
    return out;
}

// Identifies a file by its messages and their order; names and sizes play no part. Two listings of
// the same messages therefore get the same signature, which the walks use to drop repeats.
std::string refs_signature(const ordered_json& parts)
{
    std::vector<std::string> texts;
    for (const auto& part : parts)
        texts.push_back(part["channel_id"].get<std::string>() + ":" + part["message_id"].get<std::string>());
    return sha(texts, 64);
}

std::string too_big_message(std::int64_t max_items)
{
    return "Pacchetto troppo grande: oltre " + std::to_string(max_items) + " file";
}

} // namespace

// Failure to open the database or to read its column expressions leaves m_db null instead of
// raising an error; the methods then turn to the storage and library helpers or to a connection of
// their own.
MainLookup::MainLookup()
{
    m_db = open_main();
    if (!m_db)
        return;
    try {
        m_expr = storage::index::main_files_exprs(*m_db);
    } catch (const std::exception&) {
        m_db.reset();
    }
}

MainLookup::~MainLookup() = default;

// The statements go before the connection they were prepared on. Remembered results stay usable,
// and later reads take the same routes as when the connection could not be opened.
void MainLookup::close()
{
    m_files_query.reset();
    m_folders_query.reset();
    m_db.reset();
}

std::int64_t MainLookup::connections_opened()
{
    return g_connections.load();
}

// Remembers the answer under the trimmed id, an empty record for an unknown folder included, so
// that a missing id is not queried again.
FolderRecord MainLookup::folder_record(const std::string& folder_id)
{
    const auto id = trimmed(folder_id);
    if (id.empty())
        return {};
    if (const auto it = m_folder_records.find(id); it != m_folder_records.end())
        return it->second;
    FolderRecord record;
    bool read = false;
    if (m_db) {
        try {
            if (auto folder = storage::index::active_folder(*m_db, id))
                record = FolderRecord{folder->id, folder->name, folder->parent_id};
            // Set even when no active folder was found: that is an answer, and the fallback below
            // is for a failed read alone.
            read = true;
        } catch (const std::exception&) {
        }
    }
    if (!read) {
        auto main = storage::bot::get_main_folder_record(id);
        if (main.ok() && main.value().contains("id"))
            record = FolderRecord{main.value().value("id", ""),
                                  main.value().value("name", ""),
                                  main.value().value("parent_id", "")};
    }
    m_folder_records[id] = record;
    return record;
}

// Lists the active subfolders and files of a folder once and returns the remembered copy
// afterwards. The id is used as given, without trimming. Callers hold the reference while calling
// file_parts, which does not touch this map.
const library::FolderContents& MainLookup::folder_contents(const std::string& folder_id)
{
    if (const auto it = m_folder_contents.find(folder_id); it != m_folder_contents.end())
        return it->second;
    library::FolderContents contents;
    bool read = false;
    if (m_db) {
        try {
            // Prepared on first use and bound again for later folders, which saves parsing the SQL
            // throughout a walk. The id as second sort key fixes the order of equal names; the
            // walk keeps this order and package_signature hashes it, so a shifting order would
            // change the key.
            if (!m_folders_query)
                m_folders_query = std::make_unique<SQLite::Statement>(
                    *m_db,
                    "SELECT COALESCE(id, ''), COALESCE(name, '') FROM folders WHERE "
                    "parent_folders = ? AND status = 'active' ORDER BY name COLLATE NOCASE, id");
            // m_expr supplies SQL text and not values: the peso expression can be the constant 0,
            // which file_size tests for.
            if (!m_files_query)
                m_files_query = std::make_unique<SQLite::Statement>(
                    *m_db,
                    "SELECT COALESCE(message_id, ''), COALESCE(file_name, ''), " + m_expr.at("peso") + ", " +
                        m_expr.at("date") + ", COALESCE(channel_id, ''), " + m_expr.at("ext") +
                        ", COALESCE(parent_id, ''), " + m_expr.at("caption") +
                        " FROM files WHERE parent_id = ? AND status = 'active' "
                        "ORDER BY file_name COLLATE NOCASE, message_id");
            auto& folders = *m_folders_query;
            auto& files = *m_files_query;

            // Reset on every way out, so no read stays open between listings.
            struct Reset
            {
                SQLite::Statement& query;

                // tryReset reports failure by its return code, so the destructor does not throw
                // while an exception is unwinding.
                ~Reset() { (void)query.tryReset(); }
            } reset_folders{folders}, reset_files{files};
            folders.bind(1, folder_id);
            while (folders.executeStep())
                contents.folders.emplace_back(storage::sqlite::column_text(folders.getColumn(0)),
                                              storage::sqlite::column_text(folders.getColumn(1)));
            files.bind(1, folder_id);
            std::vector<storage::MultipartRow> rows;
            while (files.executeStep()) {
                storage::MultipartRow row;
                row.message_id = storage::sqlite::column_text(files.getColumn(0));
                row.file_name = storage::sqlite::column_text(files.getColumn(1));
                row.peso = files.getColumn(2).getInt64();
                row.date = storage::sqlite::column_text(files.getColumn(3));
                row.channel_id = storage::sqlite::column_text(files.getColumn(4));
                row.ext = storage::sqlite::column_text(files.getColumn(5));
                row.parent_id = storage::sqlite::column_text(files.getColumn(6));
                row.caption = storage::sqlite::column_text(files.getColumn(7));
                rows.push_back(std::move(row));
            }
            // The listing's own rows answer file_size for their messages without another query.
            for (const auto& row : rows)
                m_listed_sizes[{row.channel_id, row.message_id}] =
                    std::max<std::int64_t>(0, storage::sql_value_to_size(row.peso));
            for (auto& row : storage::collapse_file_rows(rows, folder_id))
                contents.files.push_back(library::FileRow{row.message_id, row.file_name, row.channel_id});
            read = true;
        } catch (const std::exception&) {
            logger()->debug("app package: contenuto cartella non letto folder={}", folder_id);
            // The failure may have come halfway, so the partial listing is thrown away before the
            // fallback fills it.
            contents = {};
        }
    }
    if (!read) {
        auto listed = library::get_folder_contents(folder_id);
        if (listed.ok())
            contents = std::move(listed).value();
    }
    // The result is stored even when both reads failed, so such a folder counts as empty for the
    // rest of this lookup.
    return m_folder_contents.emplace(folder_id, std::move(contents)).first->second;
}

// Answers from the sizes noted while listing when the channel is known, then from the files table.
// An empty message id, a missing row and a failed read all give 0, so 0 can also mean unknown.
std::int64_t MainLookup::file_size(const std::string& message_id, const std::string& channel_id)
{
    const auto message = trimmed(message_id);
    const auto channel = trimmed(channel_id);
    if (message.empty())
        return 0;
    if (!channel.empty())
        if (const auto it = m_listed_sizes.find({channel, message}); it != m_listed_sizes.end())
            return it->second;
    std::unique_ptr<SQLite::Database> own;
    SQLite::Database* db = m_db.get();
    if (db == nullptr) {
        own = open_main();
        db = own.get();
    }
    if (db == nullptr)
        return 0;
    try {
        // The constant "0" as peso expression means there is no such column to name in a query, so
        // the size is 0 at once. Without m_db there are no expressions to consult, and a failing
        // query ends in the catch below.
        const bool has_peso = m_db ? m_expr.at("peso") != "0" : true;
        if (!has_peso)
            return 0;
        SQLite::Statement query(*db,
                                channel.empty()
                                    ? "SELECT peso FROM files WHERE message_id = ? LIMIT 1"
                                    : "SELECT peso FROM files WHERE message_id = ? AND channel_id = ? "
                                      "LIMIT 1");
        query.bind(1, message);
        if (!channel.empty())
            query.bind(2, channel);
        if (!query.executeStep())
            return 0;
        return positive_int(column_value(query.getColumn(0)));
    } catch (const std::exception&) {
        logger()->debug("app package: size file non letta ref={}:{}", channel, message);
        return 0;
    }
}

// A virtual file gives one entry per distinct message of its group, a plain file one entry for
// itself with an empty file_name. An empty array means the group could not be read or has no
// parts, and both walks then leave the file out.
ordered_json MainLookup::file_parts(const std::string& message_id, const std::string& channel_id)
{
    std::vector<RawPart> rows;
    if (channel_id == storage::VIRTUAL_CHANNEL_ID || storage::is_virtual_message_id(message_id)) {
        std::unique_ptr<SQLite::Database> own;
        SQLite::Database* db = m_db.get();
        if (db == nullptr) {
            own = open_main();
            db = own.get();
        }
        if (db == nullptr)
            return ordered_json::array();
        try {
            auto group =
                storage::index::fetch_group_from_db(*db, storage::virtual_token_from_message_id(message_id));
            if (!group.ok())
                return ordered_json::array();
            for (const auto& part : group.value().parts)
                rows.push_back(RawPart{part.message_id, part.file_name, part.channel_id, part.size});
        } catch (const std::exception&) {
            return ordered_json::array();
        }
    } else {
        rows.push_back(RawPart{message_id, {}, channel_id, file_size(message_id, channel_id)});
    }
    return parts_payload(rows);
}

const std::optional<std::unordered_map<std::string, std::string>>& MainLookup::monitored_names()
{
    if (m_monitored_read)
        return m_monitored_names;
    // Set before the read, so a failure is not tried again: the optional then stays empty, which
    // public_name tells apart from a tree without folders.
    m_monitored_read = true;
    // One read of the bot's tree per lookup instead of a connection per folder of the walk.
    auto records = storage::bot::get_all_bot_folder_records();
    if (!records.ok())
        return m_monitored_names;
    m_monitored_names.emplace();
    for (const auto& record : records.value())
        if (!record.empty() && !record.is_virtual())
            (*m_monitored_names)[record.id] = trimmed(record.display_name);
    return m_monitored_names;
}

// Picks the first name available: the display name in the bot's tree, the main database's name
// unless the id is virtual, the fallback, then the id itself. If the bot's tree could not be read,
// the main database is not asked.
std::string MainLookup::public_name(const std::string& folder_id, const std::string& fallback)
{
    const auto id = trimmed(folder_id);
    if (id.empty())
        return fallback;
    const auto& monitored = monitored_names();
    if (!monitored)
        return fallback.empty() ? id : fallback;
    if (const auto it = monitored->find(id); it != monitored->end() && !it->second.empty())
        return it->second;
    if (!storage::bot::is_bot_virtual_folder_id(id)) {
        if (auto name = trimmed(folder_record(id).name); !name.empty())
            return name;
    }
    return fallback.empty() ? id : fallback;
}

Result<PackageTree> collect_package_tree(MainLookup& main,
                                         const std::string& root_id,
                                         const std::string& library_id,
                                         const std::string& root_name,
                                         std::int64_t max_items)
{
    struct Pending
    {
        std::string id;
        std::string parent_id;
        std::string path;
    };

    PackageTree tree;
    std::deque<Pending> queue{{root_id, {}, root_name}};
    std::unordered_set<std::string> visited;
    std::unordered_set<std::string> signatures;
    while (!queue.empty()) {
        auto current = std::move(queue.front());
        queue.pop_front();
        // A folder can be queued more than once, through two parents or a cycle. The first visit
        // wins and fixes its path; without this check a cycle would not end.
        if (!visited.insert(current.id).second)
            continue;
        // The name is the public one, while the path of a subfolder is built from the names in the
        // listing, so a monitored folder with its own display name can differ from the last part
        // of its path.
        auto folder = Fields(4)
                          .add("id", current.id)
                          .add("parent_id", current.parent_id)
                          .add("name", main.public_name(current.id, current.id))
                          .add("path", current.path)
                          .done();
        tree.folders.push_back(std::move(folder));
        const auto& listing = main.folder_contents(current.id);
        for (const auto& [child_id, child_name] : listing.folders) {
            const auto name = clean_name(std::string_view(child_name), child_id);
            queue.push_back({child_id, current.id, current.path.empty() ? name : current.path + "/" + name});
        }
        for (const auto& file : listing.files) {
            const auto name = clean_name(std::string_view(file.file_name), file.message_id);
            auto parts = main.file_parts(file.message_id, file.channel_id);
            if (parts.empty())
                continue;
            // Repeats are judged across the whole tree: if two folders hold the same messages, the
            // folder visited first keeps the item.
            auto signature = refs_signature(parts);
            if (!signatures.insert(signature).second)
                continue;
            // Tested after the insert, so exactly max_items files pass: with a limit of 2, the
            // third distinct file gives the error.
            if (static_cast<std::int64_t>(signatures.size()) > max_items)
                return Error(ErrorCode::invalid_argument, too_big_message(max_items));
            // The id comes out the same on the next run for unchanged input, and changes when the
            // file is renamed or moved to another folder. It must be computed before signature is
            // moved into the item.
            auto id = sha({library_id, current.id, name, signature}, 40);
            auto path = current.path.empty() ? name : current.path + "/" + name;
            const auto part_count = parts.size();
            auto item = Fields(8)
                            .add("id", std::move(id))
                            .add("folder_id", current.id)
                            .add("name", name)
                            .add("path", std::move(path))
                            .add("multipart", part_count > 1)
                            .add("part_count", part_count)
                            .add("refs_signature", std::move(signature))
                            .add("refs", std::move(parts))
                            .done();
            tree.items.push_back(std::move(item));
        }
    }
    return tree;
}

// Follows the same visiting and duplicate rules as collect_package_tree, so the two must change
// together or the estimate will not match the package.
SizeEstimate estimate_app_package_size(MainLookup& main, const std::string& folder_id, std::int64_t max_items)
{
    SizeEstimate out;
    const auto root = trimmed(folder_id);
    if (root.empty())
        return out;
    std::deque<std::string> queue{root};
    std::unordered_set<std::string> visited;
    std::unordered_set<std::string> signatures;
    while (!queue.empty()) {
        auto current = std::move(queue.front());
        queue.pop_front();
        if (!visited.insert(current).second)
            continue;
        ++out.folders;
        const auto& listing = main.folder_contents(current);
        for (const auto& child : listing.folders)
            queue.push_back(child.first);
        for (const auto& file : listing.files) {
            auto parts = main.file_parts(file.message_id, file.channel_id);
            if (parts.empty() || !signatures.insert(refs_signature(parts)).second)
                continue;
            ++out.items;
            out.parts += static_cast<std::int64_t>(parts.size());
            // At the first item over the limit the counts stop as they are: with max_items 2,
            // items is 3, and folders and parts cover just what was visited.
            if (out.items > max_items) {
                out.too_big = true;
                return out;
            }
        }
    }
    return out;
}

SizeEstimate estimate_app_package_size(const std::string& folder_id, std::int64_t max_items)
{
    // Avoids opening a connection for an empty id.
    if (trimmed(folder_id).empty())
        return {};
    MainLookup main;
    return estimate_app_package_size(main, folder_id, max_items);
}

// Climbs from the folder to stop_id, or to the top when stop_id is not met, and returns the chain
// from the outermost folder down. For C inside B inside A with stop A it collects C, B, A and
// returns A, B, C. An unknown ancestor ends the climb with what was found so far; a parent cycle
// ends it at the first repeated id.
std::vector<AncestorRecord> folder_ancestor_chain(const std::string& folder_id, const std::string& stop_id)
{
    std::vector<AncestorRecord> chain;
    const auto stop = trimmed(stop_id);
    auto current = trimmed(folder_id);
    std::set<std::string> visited;
    MainLookup main;
    while (!current.empty() && visited.insert(current).second) {
        const auto record = main.folder_record(current);
        if (record.empty())
            break;
        chain.push_back(AncestorRecord{record.id.empty() ? current : record.id,
                                       clean_name(std::string_view(record.name), current),
                                       record.parent_id});
        if (current == stop)
            break;
        current = trimmed(record.parent_id);
    }
    return {chain.rbegin(), chain.rend()};
}

// The library comes from the monitored folder context of the root. When that cannot be read or has
// no id, the root's own id stands in; the library name falls back from display name to name to the
// root's name.
PackageRoot resolve_package_root(MainLookup& main, const std::string& folder_id)
{
    PackageRoot out;
    out.root_id = trimmed(folder_id);
    const auto record = main.folder_record(out.root_id);
    out.root_name = main.public_name(out.root_id, record.name.empty() ? out.root_id : record.name);
    auto context = storage::bot::get_monitored_folder_context(out.root_id);
    storage::bot::BotFolderRecord monitored =
        context.ok() ? context.value() : storage::bot::BotFolderRecord{};
    out.library_id = monitored.id.empty() ? out.root_id : monitored.id;
    auto name = clean_name(std::string_view(monitored.display_name));
    if (name.empty())
        name = clean_name(std::string_view(monitored.name));
    out.library_name = clean_name(std::string_view(name.empty() ? out.root_name : name), out.root_name);
    out.library_type = monitored.media_type;
    return out;
}

// Lets a change in the size or location of the media database alter the package key. An unreadable
// path or size gives an empty string, and the key is still computed.
std::string media_db_signature()
{
    std::error_code ec;
    const auto path = std::filesystem::weakly_canonical(storage::media::media_db_path(), ec);
    if (ec)
        return {};
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return {};
    return path.string() + ":" + std::to_string(size);
}

// Strips leading @ signs after blanks are cleaned: " @my_bot" gives "my_bot" and "@" alone gives
// an empty string. package_signature uses this, so both spellings of a username lead to one key.
std::string clean_bot_username(const std::string& username)
{
    auto out = clean_name(std::string_view(username));
    const auto first = out.find_first_not_of('@');
    return first == std::string::npos ? std::string() : out.substr(first);
}

std::string clean_bot_name(const std::string& name, const std::string& username)
{
    return clean_name(std::string_view(name), clean_bot_username(username));
}

// Hashes what the package is made from. stable_json sorts the keys of objects, but arrays keep the
// order of the walk. Item ids are left out because they derive from library_id, folder_id, name
// and refs_signature, which are all here. A new PACKAGE_CACHE_VERSION changes every key, so older
// entries are no longer found.
std::string package_signature(const std::string& kind,
                              const PackageRoot& root,
                              const std::string& bot_username,
                              const std::string& bot_name,
                              const PackageTree& tree)
{
    json folders = json::array();
    for (const auto& folder : tree.folders)
        folders.push_back(json{{"id", folder["id"]},
                               {"parent_id", folder["parent_id"]},
                               {"name", folder["name"]},
                               {"path", folder["path"]}});
    json items = json::array();
    for (const auto& item : tree.items) {
        json refs = json::array();
        // Sizes are added because refs_signature does not cover them: a size that changes for the
        // same messages gives a new key.
        for (const auto& part : item["refs"])
            refs.push_back(json{{"channel_id", part["channel_id"]},
                                {"message_id", part["message_id"]},
                                {"size", part["size"].get<std::int64_t>()}});
        items.push_back(json{{"folder_id", item["folder_id"]},
                             {"name", item["name"]},
                             {"path", item["path"]},
                             {"refs_signature", item["refs_signature"]},
                             {"refs", std::move(refs)}});
    }
    json input{{"cache_version", PACKAGE_CACHE_VERSION},
               {"format", PACKAGE_FORMAT},
               {"version", PACKAGE_VERSION},
               {"kind", kind},
               {"root_id", root.root_id},
               {"library_id", root.library_id},
               {"library_name", root.library_name},
               {"root_name", root.root_name},
               {"bot_username", clean_bot_username(bot_username)},
               {"bot_name", clean_bot_name(bot_name, bot_username)},
               {"media_db", media_db_signature()},
               {"folders", std::move(folders)},
               {"items", std::move(items)}};
    return crypto::to_hex(crypto::sha256(stable_json(input)));
}

// The tree is walked again on each call, since the key is a hash of its current content; a renamed
// folder or a new file gives another key and thus a miss. A failed lookup, a tree over max_items
// included, is reported as no cached package.
std::optional<json> get_cached_app_package(const std::filesystem::path& config_path,
                                           const std::string& folder_id,
                                           const std::string& bot_username,
                                           const std::string& bot_name,
                                           std::int64_t max_items,
                                           bool require_metadata)
{
    const auto id = trimmed(folder_id);
    if (id.empty())
        return std::nullopt;
    try {
        MainLookup main;
        const auto root = resolve_package_root(main, id);
        auto tree = collect_package_tree(main, root.root_id, root.library_id, root.root_name, max_items);
        if (!tree.ok()) {
            logger()->debug("app package: cache lookup fallito folder={}", id);
            return std::nullopt;
        }
        const auto key = package_signature("folder", root, bot_username, bot_name, tree.value());
        return cached_package_info(config_path, key, require_metadata);
    } catch (const std::exception&) {
        logger()->debug("app package: cache lookup fallito folder={}", id);
        return std::nullopt;
    }
}

} // namespace qv::bot::app_packages
