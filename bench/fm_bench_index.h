#pragma once

// The large index both file-manager benchmark programs run on: 1 000 000 files in 52 600 folders, one
// folder holding 100 000 of them and 600 child folders (the File Manager page's first screen of a big
// folder), and a 2 000-folder subtree another 100 000 (the folder delete). Built once per run in the temp
// folder (a few minutes); with QV_FM_BENCH_DIR set it is built there once and kept for later runs (made
// again when its marker or its user_version is not this build's).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include "bench/bench_dir.h"
#include "file_manager/index_access.h"
#include "file_manager/keyset_cursor.h"
#include "storage/index/folder_counters.h"
#include "storage/index/index_db.h"
#include "storage/index/performance_migration.h"

namespace qv::bench::fm_index {

namespace fs = std::filesystem;

inline constexpr int kFolders = 50000;
inline constexpr int kBlocks = 10; // top-level folders, each the head of a 5000-folder subtree
inline constexpr int kBlockSize = kFolders / kBlocks;
inline constexpr int kFiles = 1000000;
inline constexpr int kBigFolderFiles = 100000;
inline constexpr int kBigFolderChildren = 600; // more than one page of folders
inline constexpr int kSearchHits = 20;
inline constexpr int kTrashFolders = 2000; // a top-level head and 1999 folders below it, fan-out 8
inline constexpr int kTrashFiles = 100000;
inline constexpr char kBuiltMarker[] = "complete-v7"; // v7: the layout of user_version 203, no statistics

inline std::string numbered_id(char prefix, int n)
{
    char id[16];
    std::snprintf(id, sizeof id, "%c%09d", prefix, n % 1000000000);
    return id;
}

inline std::string trash_folder_id(int n)
{
    return numbered_id('d', n);
}

inline std::string folder_id(int n)
{
    return numbered_id('f', n);
}

inline std::string big_child_id(int n)
{
    return numbered_id('b', n);
}

// Block b's folders are 1 + b * 5000 ... (b + 1) * 5000; the first is the block's head below the root,
// the others hang below it with fan-out 8.
inline std::string parent_of(int n)
{
    const int local = (n - 1) % kBlockSize;
    const int base = n - local;
    return local == 0 ? std::string("0000000000") : folder_id(base + (local - 1) / 8);
}

inline fs::path bench_folder()
{
    if (const char* kept = std::getenv("QV_FM_BENCH_DIR"))
        return kept;
    return bench_dir("qv_fm_bench");
}

struct BenchIndex
{
    bool keep = std::getenv("QV_FM_BENCH_DIR") != nullptr;
    fs::path dir = bench_folder();
    fs::path path = dir / "database.db";
    std::string big = folder_id(2); // a child of the first block's head
    std::string subtree_head = folder_id(1 + 3 * kBlockSize);
    std::string trash_head = trash_folder_id(0);
    std::string mid_cursor; // the middle of the big folder by name

    BenchIndex()
    {
        fs::create_directories(dir);
        if (!keep || !fs::exists(dir / kBuiltMarker) || !current_layout())
            build();
        SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
        SQLite::Statement middle(
            db,
            "SELECT file_name, message_id, channel_id FROM files WHERE parent_id = ? AND"
            " status = 'active' ORDER BY file_name, message_id, channel_id LIMIT 1 OFFSET ?");
        middle.bind(1, big);
        middle.bind(2, kBigFolderFiles / 2);
        middle.executeStep();
        mid_cursor = qv::file_manager::encode_cursor(qv::file_manager::FileCursor{
            middle.getColumn(0).getString(), middle.getColumn(1).getString(), middle.getColumn(2).getString()});
    }

    // A kept index made by an older layout is made again: the measured statements name this layout's
    // indexes, and users' files are upgraded to it.
    [[nodiscard]] bool current_layout() const
    {
        try {
            SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
            return db.execAndGet("PRAGMA user_version").getInt() == qv::storage::index::target_user_version();
        } catch (const std::exception&) {
            return false;
        }
    }

    void build()
    {
        namespace idx = qv::storage::index;
        fs::remove(dir / kBuiltMarker); // an interrupted build leaves none
        for (const auto* suffix : {"", "-wal", "-shm"})
            fs::remove(path.string() + suffix);
        if (!idx::create_tables(path).ok())
            std::abort();
        SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
        db.exec("PRAGMA synchronous = OFF; PRAGMA cache_size = -524288; PRAGMA recursive_triggers = ON");
        SQLite::Transaction tx(db);
        SQLite::Statement folder(db,
                                 "INSERT INTO folders (id, name, path, parent_folders, type, status)"
                                 " VALUES (?, ?, '', ?, 'folder', 'active')");
        const auto add_folder = [&](const std::string& id, const std::string& name, const std::string& parent) {
            folder.reset();
            folder.bind(1, id);
            folder.bind(2, name);
            folder.bind(3, parent);
            folder.exec();
        };
        for (int n = 1; n <= kFolders; ++n)
            add_folder(folder_id(n), "Season " + std::to_string(n % 97) + " folder " + std::to_string(n), parent_of(n));
        for (int n = 0; n < kTrashFolders; ++n)
            add_folder(trash_folder_id(n), "Archive " + std::to_string(n), n == 0 ? std::string("0000000000")
                                                                                   : trash_folder_id((n - 1) / 8));
        for (int n = 1; n <= kBigFolderChildren; ++n)
            add_folder(big_child_id(n), "Extra " + std::to_string(n), big);
        std::mt19937_64 rng(7);
        std::uniform_int_distribution<int> any_folder(1, kFolders);
        std::uniform_int_distribution<int> day(1, 28);
        std::uniform_int_distribution<long long> size(1000, 4000000000LL);
        SQLite::Statement file(
            db,
            "INSERT INTO files (message_id, channel_id, peso, file_id, file_name, original_filename,"
            " date, caption, parent_id, type, ext, status)"
            " VALUES (?, '-1001234567890', ?, 'AgAD', ?, ?, ?, '', ?, 'file', '.mkv', 'active')");
        std::vector<int> order(kFiles);
        for (int i = 0; i < kFiles; ++i)
            order[static_cast<std::size_t>(i)] = i;
        std::shuffle(order.begin(), order.end(), rng); // names and rowids in unrelated orders
        for (int i = 0; i < kFiles; ++i) {
            const int n = order[static_cast<std::size_t>(i)];
            char name[96];
            if (n % (kFiles / kSearchHits) == 17)
                std::snprintf(name, sizeof name, "Zebrafish Documentary %07d.mkv", n);
            else
                std::snprintf(
                    name, sizeof name, "Show %05d S%02dE%02d 1080p WEB-DL.mkv", n % 40000, n % 12, n % 24);
            char date[32];
            std::snprintf(date, sizeof date, "2024-%02d-%02d 10:00:00", 1 + n % 12, day(rng));
            file.reset();
            file.bind(1, std::to_string(n + 1));
            file.bind(2, static_cast<double>(size(rng)));
            file.bind(3, name);
            file.bind(4, name);
            file.bind(5, date);
            file.bind(6,
                      n < kBigFolderFiles                 ? big
                      : n < kBigFolderFiles + kTrashFiles ? trash_folder_id(n % kTrashFolders)
                                                          : folder_id(any_folder(rng)));
            file.exec();
        }
        tx.commit();
        if (!idx::rebuild_all_counters(db).ok())
            std::abort();
        // No ANALYZE: the product never runs one, and users' files have no statistics.
        qv::file_manager::ensure_search_indexes(path);
        std::FILE* done = std::fopen((dir / kBuiltMarker).c_str(), "w");
        if (done != nullptr)
            std::fclose(done);
    }
};

inline const BenchIndex& bench_index()
{
    static const BenchIndex index;
    return index;
}

/// Steps a baseline statement to its end, reading every column as text; the rows it gave.
inline std::size_t drain(SQLite::Statement& query)
{
    std::size_t rows = 0;
    while (query.executeStep()) {
        for (int c = 0; c < query.getColumnCount(); ++c)
            benchmark::DoNotOptimize(query.getColumn(c).getText());
        ++rows;
    }
    return rows;
}

inline qv::file_manager::IndexRef index_ref()
{
    return qv::file_manager::IndexRef{bench_index().path, qv::storage::index::IdentifierKeys::off()};
}

} // namespace qv::bench::fm_index
