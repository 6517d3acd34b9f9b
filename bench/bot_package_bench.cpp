// An app package of a 5000-file series (50 seasons of 100 episodes): the walk and its media metadata
// against the same listing and media queries run bare on prepared statements, and the size estimate
// against the walk.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include "bot/delivery/app_packages/media_lookup.h"
#include "bot/delivery/app_packages/package_tree.h"
#include "storage/index/index_db.h"
#include "storage/media/media_db.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"

namespace {

namespace fs = std::filesystem;
namespace pkg = qv::bot::app_packages;

constexpr int kSeasons = 50;
constexpr int kEpisodes = 100;
// 50 * 100 = 5000 counts episodes only; the season folders and the show's own folder are not in
// it.
constexpr std::size_t kFiles = kSeasons * kEpisodes;

struct PackageBenchRoot
{
    fs::path dir;
    fs::path index;
};

/// Points the settings at this benchmark's own data root (other benchmarks of the program move them).
void use_root(const PackageBenchRoot& root)
{
    // The store is reset first, so that DB_NAME is saved under this root and not under the one
    // used before.
    qv::storage::settings::testing::reset_settings_store(
        qv::storage::settings::settings_paths_from_environment(root.dir));
    if (!qv::storage::settings::save_config({{"DB_NAME", root.index.string()}}).ok())
        std::abort();
}

const PackageBenchRoot& package_root()
{
    // Built once and kept for the process, while the use_root call after it runs each time,
    // because another benchmark may have moved the settings in between.
    static const PackageBenchRoot root = [] {
        std::string pattern = (fs::temp_directory_path() / "qv-bot-package-bench-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr)
            std::abort();
        // Declared before anything is written, and static, so the folder goes at normal exit after
        // the last benchmark has used it.
        static const struct Remove
        {
            fs::path path;
            ~Remove()
            {
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        } remove{made};
        PackageBenchRoot out{made, fs::path(made) / "database.db"};
        // Needed this early because MediaDb below is given no path: the settings must already
        // point here when the media database is created.
        use_root(out);
        if (!qv::storage::index::create_tables(out.index).ok())
            std::abort();
        auto db = qv::storage::sqlite::open(out.index);
        if (!db.ok())
            std::abort();
        {
            auto& conn = *db.value();
            // Groups the folder and file inserts into one commit. The enclosing block ends the
            // statements and the transaction before the media part starts.
            SQLite::Transaction transaction(conn);
            conn.exec("INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('show', "
                      "'Show (2020)', '', '', 'folder', 'active')");
            SQLite::Statement folder(
                conn,
                "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES "
                "(?, ?, '', 'show', 'folder', 'active')");
            SQLite::Statement file(
                conn,
                "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, "
                "parent_id, type, ext, status) VALUES (?, '-1001', 1000, ?, '2024', '', ?, "
                "'file', 'mkv', 'active')");
            for (int s = 1; s <= kSeasons; ++s) {
                const auto id = "s" + std::to_string(s);
                folder.bind(1, id);
                folder.bind(2, "Stagione " + std::to_string(s));
                folder.exec();
                folder.reset();
                for (int e = 1; e <= kEpisodes; ++e) {
                    // Season 3, episode 7 gets message 3007, and season 50, episode 100 gets
                    // 50100. Ids stay distinct as long as a season has fewer than 1000 episodes.
                    // The media rows below repeat the same formula, and that is what links an item
                    // to its file.
                    file.bind(1, std::to_string(s * 1000 + e));
                    file.bind(2, "Show S" + std::to_string(s) + "E" + std::to_string(e) + ".mkv");
                    file.bind(3, id);
                    file.exec();
                    file.reset();
                }
            }
            transaction.commit();
        }
        qv::storage::media::MediaDb media;
        if (!media.init_media_db().ok())
            std::abort();
        auto mdb = media.connect_media_db();
        if (!mdb.ok())
            std::abort();
        auto& conn = *mdb.value();
        SQLite::Transaction transaction(conn);
        conn.exec(
            "INSERT INTO media_libraries (id, name, type, root_folder_id, created_at, updated_at) VALUES "
            "(1, 'Serie', 'series', 'show', 't', 't')");
        // The series item sits on the show's folder and has no file reference. The loop below
        // gives metadata and images to the season and episode items, not to this one.
        conn.exec("INSERT INTO media_items (id, library_id, type, title, folder_id, created_at, updated_at) "
                  "VALUES (1, 1, 'series', 'Show', 'show', 't', 't')");
        SQLite::Statement item(
            conn,
            "INSERT INTO media_items (library_id, type, title, folder_id, file_channel_id, "
            "file_message_id, season_number, episode_number, created_at, updated_at) VALUES "
            "(1, ?, ?, ?, ?, ?, ?, ?, 't', 't')");
        SQLite::Statement metadata(conn,
                                   "INSERT INTO media_metadata (item_id, provider, provider_id, overview, "
                                   "created_at, updated_at) VALUES (?, 'tmdb', ?, 'Trama.', 't', 't')");
        SQLite::Statement image(conn,
                                "INSERT INTO media_images (item_id, type, remote_url, created_at) VALUES (?, "
                                "'poster', ?, 't')");
        for (int s = 1; s <= kSeasons; ++s) {
            const auto folder = "s" + std::to_string(s);
            // Starts at 0 to make the season's own item before its episodes, so each season adds
            // 101 items: 50 * 101 = 5050, plus the series item.
            for (int e = 0; e <= kEpisodes; ++e) {
                item.bind(1, e == 0 ? "season" : "episode");
                item.bind(2, e == 0 ? "Stagione" : "Episodio");
                // Season and episode items share the season's folder id, so the type is what tells
                // them apart in a lookup by folder.
                item.bind(3, folder);
                if (e == 0) {
                    // bind with an index alone sets NULL. It must be done explicitly, since reset
                    // keeps old bindings and a season would otherwise inherit the reference of the
                    // previous season's last episode. NULL also keeps seasons out of joins on the
                    // file reference.
                    item.bind(4);
                    item.bind(5);
                } else {
                    item.bind(4, "-1001");
                    item.bind(5, std::to_string(s * 1000 + e));
                }
                item.bind(6, s);
                item.bind(7, e);
                item.exec();
                item.reset();
                // Read straight after the item's insert: the metadata and image inserts below run
                // on the same connection and change the last row id.
                const auto id = conn.getLastInsertRowid();
                metadata.bind(1, id);
                // The item's row id serves as provider id, which keeps the pair of provider and id
                // different for each item.
                metadata.bind(2, std::to_string(id));
                metadata.exec();
                metadata.reset();
                image.bind(1, id);
                image.bind(2, "/p" + std::to_string(id) + ".jpg");
                image.exec();
                image.reset();
            }
        }
        transaction.commit();
        return out;
    }();
    // Repeated even right after the build, where it changes nothing; on later calls it brings the
    // settings back to this root.
    use_root(root);
    return root;
}

// Times the walk and then the metadata lookups for what it found. The root is prepared ahead of
// the loop, so neither the build nor the change of settings is timed.
void BM_PackageTree5000(benchmark::State& state)
{
    (void)package_root();
    for (auto _ : state) {
        // Both lookups are made anew in each round, so nothing they hold carries over from one
        // round to the next.
        pkg::MainLookup main;
        auto tree = pkg::collect_package_tree(main, "show", "show", "Show (2020)");
        // The value is read only after ok() has passed, and the break is needed because the code
        // below uses the tree.
        if (!tree.ok() || tree.value().items.size() != kFiles) {
            state.SkipWithError("the tree was not walked");
            break;
        }
        main.close();
        pkg::MediaLookup media;
        std::vector<std::string> folders;
        for (const auto& folder : tree.value().folders)
            folders.push_back(folder["id"].get<std::string>());
        // Receives the whole set of folders and records before the single lookups start, so it has
        // to stay ahead of both loops.
        media.preload(folders, tree.value().items);
        std::size_t blocks = 0;
        // The type list matters here: a season's folder also carries its 100 episode items, and
        // only series and season items describe the folder itself.
        for (const auto& folder : folders)
            blocks += media.folder_metadata(folder, {"series", "season"}).size();
        for (const auto& record : tree.value().items)
            blocks += media
                          .file_metadata(record["folder_id"].get<std::string>(),
                                         record["name"].get<std::string>(),
                                         record["refs"])
                          .size();
        // Only a total of zero is rejected, so a partial loss of metadata would not show up here.
        if (blocks == 0)
            state.SkipWithError("no metadata");
        benchmark::DoNotOptimize(blocks);
    }
}

/// The walk alone, without metadata: shows which half of BM_PackageTree5000 costs what.
void BM_PackageWalkOnly5000(benchmark::State& state)
{
    (void)package_root();
    for (auto _ : state) {
        // Created inside the loop as in BM_PackageTree5000, so the gap between the two times is
        // the media half.
        pkg::MainLookup main;
        auto tree = pkg::collect_package_tree(main, "show", "show", "Show (2020)");
        if (!tree.ok() || tree.value().items.size() != kFiles)
            state.SkipWithError("the tree was not walked");
        benchmark::DoNotOptimize(tree);
    }
}

/// The listings and media reads of the walk as bare prepared statements, no records made.
void BM_IndexListingsBare(benchmark::State& state)
{
    const auto& root = package_root();
    for (auto _ : state) {
        // Both databases are opened in each round, so the cost of opening and of preparing the
        // statements is part of the measured time.
        auto db = qv::storage::sqlite::open(root.index);
        auto mdb = qv::storage::media::MediaDb().connect_media_db();
        if (!db.ok() || !mdb.ok()) {
            state.SkipWithError("not opened");
            break;
        }
        auto& conn = *db.value();
        SQLite::Statement folders(
            conn,
            "SELECT id, name FROM folders WHERE parent_folders = ? AND status = 'active' "
            "ORDER BY name COLLATE NOCASE, id");
        SQLite::Statement files(
            conn,
            "SELECT message_id, file_name, CAST(COALESCE(peso, 0) AS INTEGER), date, channel_id, "
            "ext, parent_id, caption FROM files WHERE parent_id = ? AND status = 'active' "
            "ORDER BY file_name COLLATE NOCASE, message_id");
        // Serves as both work list and result of a breadth-first walk: "show" is read first and
        // appends its 50 seasons, which append nothing, so the loop ends after 51 folders.
        std::vector<std::string> queue{"show"};
        std::vector<std::pair<std::string, std::string>> refs;
        // Goes by index because push_back may reallocate the vector and would invalidate
        // iterators. The bound id is unaffected, since SQLiteCpp copies a bound std::string.
        for (std::size_t at = 0; at < queue.size(); ++at) {
            folders.bind(1, queue[at]);
            while (folders.executeStep())
                queue.push_back(folders.getColumn(0).getString());
            folders.reset();
            files.bind(1, queue[at]);
            while (files.executeStep())
                refs.emplace_back(files.getColumn(4).getString(), files.getColumn(0).getString());
            files.reset();
        }
        auto& media = *mdb.value();
        // A temporary table belongs to the connection, so the references never reach the media
        // file. The primary key matches the join's two columns, and WITHOUT ROWID stores the rows
        // directly in that key's order.
        media.exec(
            "CREATE TEMP TABLE IF NOT EXISTS bench_refs (channel_id TEXT NOT NULL, message_id TEXT NOT "
            "NULL, PRIMARY KEY (channel_id, message_id)) WITHOUT ROWID");
        media.exec("DELETE FROM bench_refs");
        SQLite::Statement insert(media, "INSERT OR IGNORE INTO bench_refs VALUES (?, ?)");
        for (const auto& [channel, message] : refs) {
            insert.bind(1, channel);
            insert.bind(2, message);
            insert.exec();
            insert.reset();
        }
        std::vector<std::int64_t> ids;
        // Finds the items of all files in one query instead of one per file. Season and series
        // items have no file reference, and NULL equals nothing, so just the 5000 episodes come
        // back.
        SQLite::Statement joined(media,
                                 "SELECT mi.id, mi.type, mi.title FROM bench_refs r JOIN media_items mi ON "
                                 "mi.file_channel_id = r.channel_id AND mi.file_message_id = r.message_id");
        while (joined.executeStep())
            ids.push_back(joined.getColumn(0).getInt64());
        std::size_t rows = 0;
        // SQLite limits the number of parameters in a statement, so the ids are taken in slices.
        for (const auto& slice : pkg::chunked_list(ids)) {
            std::string in;
            // Three ids give "?, ?, ?". Table names cannot be bound as parameters, so they are
            // joined into the text from the fixed list below.
            for (std::size_t i = 0; i < slice.size(); ++i)
                in += i == 0 ? "?" : ", ?";
            for (const char* table : {"media_metadata", "media_images", "media_external_ids"}) {
                SQLite::Statement query(
                    media, std::string("SELECT * FROM ") + table + " WHERE item_id IN (" + in + ")");
                // Parameters count from 1 and the slice from 0, hence the shift: slice[0] goes to
                // parameter 1.
                for (std::size_t i = 0; i < slice.size(); ++i)
                    query.bind(static_cast<int>(i + 1), slice[i]);
                while (query.executeStep())
                    ++rows;
            }
        }
        // Compares the joined items, not the metadata rows: a mismatch means that the walk missed
        // files or that their references found no item.
        if (ids.size() != kFiles)
            state.SkipWithError("the bare reads missed rows");
        benchmark::DoNotOptimize(rows);
    }
}

// The estimate receives only the folder's id, so it depends on package_root having pointed the
// settings at this data.
void BM_EstimateSize5000(benchmark::State& state)
{
    (void)package_root();
    for (auto _ : state) {
        const auto estimate = pkg::estimate_app_package_size("show");
        // Checks the number of files only; the estimated size is not compared with the 1000 stored
        // for each of them.
        if (estimate.items != static_cast<std::int64_t>(kFiles))
            state.SkipWithError("the estimate missed files");
        benchmark::DoNotOptimize(estimate);
    }
}

BENCHMARK(BM_PackageTree5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageWalkOnly5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexListingsBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateSize5000)->Unit(benchmark::kMillisecond);

} // namespace
