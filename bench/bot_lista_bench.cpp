// A bot folder tree of 5000 nodes (50 virtual folders of 99 libraries each): one page of the chat's list
// picker, to its message (the tree read once, twelve libraries described and remembered), against one read
// of the whole tree. The page should stay within twice the read.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bot/conversation/catalogue_lists.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/bot_tree.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"

namespace {

namespace fs = std::filesystem;

constexpr int kVirtual = 50;
constexpr int kPerFolder = 99;
// 50 virtual folders plus 50 * 99 = 4950 libraries make 5000 nodes. The read benchmark compares
// its record count with this, so the tree and the constants have to change together.
constexpr int kNodes = kVirtual + kVirtual * kPerFolder;

/// The other benchmarks of the program keep their own index and bot database: this one switches to its
/// own while it runs, and back.
class OwnData
{
public:
    // The current paths are copied in the initialiser list, before the body replaces the settings
    // store. Objects of this class must therefore end in the reverse order of their creation, or
    // an older state is put back over a newer one.
    explicit OwnData(const fs::path& dir)
        : m_paths(qv::storage::settings::settings_store().paths())
    {
        // The old value is copied into a string because setenv may invalidate the pointer that
        // getenv returned. The variable is changed before the two resets, so paths worked out
        // afterwards already see the new folder.
        if (const char* old = std::getenv("QUIVERLY_DATA_DIR"))
            m_env = old;
        ::setenv("QUIVERLY_DATA_DIR", dir.c_str(), 1);
        qv::storage::bot::testing::reset_path_state();
        qv::storage::settings::testing::reset_settings_store(
            qv::storage::settings::settings_paths_from_environment(dir));
    }

    ~OwnData()
    {
        if (m_env)
            ::setenv("QUIVERLY_DATA_DIR", m_env->c_str(), 1);
        else
            ::unsetenv("QUIVERLY_DATA_DIR");
        qv::storage::bot::testing::reset_path_state();
        qv::storage::settings::testing::reset_settings_store(m_paths);
    }

    // A copy would run the destructor a second time and restore the environment and the settings
    // twice.
    OwnData(const OwnData&) = delete;
    OwnData& operator=(const OwnData&) = delete;

private:
    qv::storage::settings::SettingsPaths m_paths;
    // Empty when the variable was not set at all, which the destructor answers with unsetenv. A
    // variable set to an empty string is kept as such.
    std::optional<std::string> m_env;
};

const fs::path& tree_dir()
{
    // The static is filled on the first call only, so both benchmarks read the same tree and the
    // build is paid once per process.
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "qv-bot-lista-bench-XXXXXX").string();
        // mkdtemp replaces the six X in the buffer itself and returns a pointer into it, so the
        // string must be writable and must outlive each use of the result.
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr)
            std::abort();
        // A static too, so the folder lasts until normal program exit and not just until the
        // lambda returns. The abort calls below skip static destructors and leave the folder on
        // disk.
        static const struct Remove
        {
            fs::path path;
            ~Remove()
            {
                // The error_code overload keeps a failed removal from throwing out of a
                // destructor.
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        } remove{made};
        const OwnData own(made);
        const fs::path index = fs::path(made) / "database.db";
        if (!qv::storage::settings::save_config({{"DB_NAME", index.string()}}).ok())
            std::abort();
        if (!qv::storage::index::create_tables(index).ok() || !qv::storage::bot::create_tables().ok())
            std::abort();
        auto db = qv::storage::sqlite::open(index);
        if (!db.ok())
            std::abort();
        {
            // One transaction for the 4950 rows; otherwise SQLite would commit after each insert.
            SQLite::Transaction transaction(*db.value());
            SQLite::Statement insert(
                *db.value(),
                "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES "
                "(?, ?, '', '0000000000', 'folder', 'active')");
            for (int i = 0; i < kVirtual * kPerFolder; ++i) {
                insert.bind(1, fmt::format("lib{:06d}", i));
                insert.bind(2, fmt::format("Libreria {:04d}", i));
                insert.exec();
                // SQLite refuses new bindings on a statement that has been stepped and not reset.
                insert.reset();
            }
            transaction.commit();
        }
        auto bot = qv::storage::sqlite::open(qv::storage::bot::get_db_path());
        if (!bot.ok())
            std::abort();
        SQLite::Transaction transaction(*bot.value());
        SQLite::Statement insert(
            *bot.value(),
            "INSERT INTO folders (id, name, alias, media_type, bot_parent_id, bot_node_type, "
            "bot_sort_order) VALUES (?, ?, '', '', ?, ?, 0)");
        for (int v = 0; v < kVirtual; ++v) {
            const auto folder = fmt::format("botvirt_{:032d}", v);
            insert.bind(1, folder);
            insert.bind(2, fmt::format("Sezione {:02d}", v));
            insert.bind(3, "");
            insert.bind(4, "virtual");
            insert.exec();
            insert.reset();
            for (int i = 0; i < kPerFolder; ++i) {
                // Numbers the libraries across folders: folder 7 holds 7 * 99 + 0 = 693 to 7 * 99
                // + 98 = 791, thus lib000693 to lib000791. The last is 4949, so each id here has
                // its row in the index filled above.
                const int n = v * kPerFolder + i;
                insert.bind(1, fmt::format("lib{:06d}", n));
                insert.bind(2, fmt::format("Libreria {:04d}", n));
                insert.bind(3, folder);
                insert.bind(4, "monitored");
                insert.exec();
                insert.reset();
            }
        }
        transaction.commit();
        return fs::path(made);
    }();
    return dir;
}

void BM_BotFolderRecords5000(benchmark::State& state)
{
    // The argument is evaluated first, so a first build switches the data folder and restores it
    // before this object saves the state. It also happens ahead of the loop and is not timed.
    const OwnData own(tree_dir());
    for (auto _ : state) {
        auto records = qv::storage::bot::get_all_bot_folder_records();
        if (!records.ok() || records.value().size() != kNodes)
            state.SkipWithError("the tree was not read");
        benchmark::DoNotOptimize(records);
    }
}

void BM_CatalogPicker5000(benchmark::State& state)
{
    const OwnData own(tree_dir());
    // Folder 7 has 99 libraries, so a page starting at 24 is a full one. The id must use the same
    // 32-digit format as the build.
    const auto folder = fmt::format("botvirt_{:032d}", 7);
    for (auto _ : state) {
        auto page = qv::bot::catalog_picker_page_now(folder, 24);
        // Twelve libraries, the paging row, the way up and the close button; every library with a token.
        if (page.missing || page.keyboard.rows.size() != 15 ||
            std::string(page.keyboard.rows[0][0].data.begin(), page.keyboard.rows[0][0].data.end())
                    .rfind("listcat:", 0) != 0)
            state.SkipWithError("the page is wrong");
        benchmark::DoNotOptimize(page);
    }
}

BENCHMARK(BM_BotFolderRecords5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogPicker5000)->Unit(benchmark::kMillisecond);

} // namespace
