// The bot's browse page of a folder with 20 000 subfolders and one file against reading the whole folder:
// a page reads one slice of the folders, so it should cost a small part of the whole.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include "bot/library/browse.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"

namespace {

namespace fs = std::filesystem;
namespace lib = qv::bot::library;

constexpr const char* kFolder = "many";
constexpr int kSubfolders = 20000;

/// An index of its own below the temp folder: one folder holding 20 000 subfolders and one file.
const std::string& many_folders()
{
    static const std::string folder = [] {
        std::string pattern = (fs::temp_directory_path() / "qv-bot-browse-bench-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr)
            std::abort();
        // Removed with the program's static objects.
        static const struct Remove
        {
            fs::path path;
            ~Remove()
            {
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        } remove{made};
        qv::storage::settings::testing::reset_settings_store(
            qv::storage::settings::settings_paths_from_environment(made));
        const fs::path index = fs::path(made) / "database.db";
        if (!qv::storage::settings::save_config({{"DB_NAME", index.string()}}).ok())
            std::abort();
        if (!qv::storage::index::create_tables(index).ok())
            std::abort();
        auto db = qv::storage::sqlite::open(index);
        if (!db.ok())
            std::abort();
        auto& conn = *db.value();
        SQLite::Transaction transaction(conn);
        conn.exec(
            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('many', 'Many', '', "
            "'0000000000', 'folder', 'active')");
        SQLite::Statement insert(
            conn,
            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES (?, ?, '', "
            "'many', 'folder', 'active')");
        for (int i = 0; i < kSubfolders; ++i) {
            insert.bind(1, "sub" + std::to_string(i));
            insert.bind(2, "Folder " + std::to_string(i));
            insert.exec();
            insert.reset();
        }
        conn.exec("INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, "
                  "type, ext, "
                  "status) VALUES ('1', '-1001', 1, 'one.mkv', '2024', '', 'many', 'file', 'mkv', 'active')");
        transaction.commit();
        return std::string(kFolder);
    }();
    return folder;
}

void BM_BrowsePageManyFolders(benchmark::State& state)
{
    const auto& folder = many_folders();
    for (auto _ : state) {
        auto page = lib::get_folder_browse_page(folder, 0, 15);
        if (!page.ok() || page.value().total != kSubfolders + 1)
            state.SkipWithError("the page was not read");
        benchmark::DoNotOptimize(page);
    }
}

void BM_FolderContentsManyFolders(benchmark::State& state)
{
    const auto& folder = many_folders();
    for (auto _ : state) {
        auto contents = lib::get_folder_contents(folder);
        if (!contents.ok() || contents.value().folders.size() != kSubfolders)
            state.SkipWithError("the folder was not read");
        benchmark::DoNotOptimize(contents);
    }
}

BENCHMARK(BM_BrowsePageManyFolders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderContentsManyFolders)->Unit(benchmark::kMillisecond);

} // namespace
