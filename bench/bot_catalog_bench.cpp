// A monitored root of 5000 subfolders: laying its Telegraph catalogue out (every page built, measured and
// serialised, nothing sent) against reading the root's snapshot, which every generation does first. The
// layout should stay within a small multiple of the read.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bot/delivery/telegraph/catalog_pages.h"
#include "bot/library/catalog_snapshot.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/bot_tree.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"

namespace {

namespace fs = std::filesystem;
namespace tg = qv::bot::telegraph;

constexpr const char* kRoot = "catalogroot";
constexpr int kEntries = 5000;

/// An index of its own with one monitored root of 5000 subfolders named over the whole alphabet.
const std::string& big_root()
{
    // The initialiser runs once, at the first call, so both benchmarks read the same database.
    // Each calls big_root() ahead of its timed loop, which keeps the 5000 inserts out of the
    // figures.
    static const std::string root = [] {
        std::string pattern = (fs::temp_directory_path() / "qv-bot-catalog-bench-XXXXXX").string();
        // mkdtemp fills in the X's inside pattern and returns a pointer into that same buffer, so
        // made is good only until the lambda returns. What has to outlive it, such as the path in
        // remove, takes a copy.
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr)
            std::abort();
        static const struct Remove
        {
            fs::path path;
            ~Remove()
            {
                // The error_code overload reports a failed removal without throwing, since an
                // exception leaving a destructor would end the program.
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        } remove{made};
        if (std::getenv("QUIVERLY_DATA_DIR") == nullptr)
            ::setenv("QUIVERLY_DATA_DIR", made, 1);
        qv::storage::settings::testing::reset_settings_store(
            qv::storage::settings::settings_paths_from_environment(made));
        const fs::path index = fs::path(made) / "database.db";
        // The snapshot call takes a folder id and no path, so the index's location has to reach it
        // through the saved settings.
        if (!qv::storage::settings::save_config({{"DB_NAME", index.string()}}).ok())
            std::abort();
        if (!qv::storage::index::create_tables(index).ok())
            std::abort();
        auto db = qv::storage::sqlite::open(index);
        if (!db.ok())
            std::abort();
        auto& conn = *db.value();
        // One transaction spans the root and its subfolders, so SQLite commits once and not once
        // per row. Leaving the scope without commit() would roll all the rows back.
        SQLite::Transaction transaction(conn);
        conn.exec("INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('catalogroot', "
                  "'Grande', '', '0000000000', 'folder', 'active')");
        SQLite::Statement insert(
            conn,
            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES (?, ?, "
            "'', 'catalogroot', 'folder', 'active')");
        for (int i = 0; i < kEntries; ++i) {
            insert.bind(1, fmt::format("c{:09d}", i));
            // The letter changes with every row: 0 gives "A film 0000", 27 gives "B film 0027".
            // Insertion order is therefore not name order, and each letter gets 192 or 193
            // folders.
            insert.bind(2, fmt::format("{} film {:04d}", static_cast<char>('A' + i % 26), i));
            insert.exec();
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert.reset();
        }
        transaction.commit();
        // The tables come first because add_folder writes into them; the || skips it when they
        // could not be made.
        if (!qv::storage::bot::create_tables().ok() || !qv::storage::bot::add_folder(kRoot, "Grande").ok())
            std::abort();
        return std::string(kRoot);
    }();
    return root;
}

void BM_CatalogSnapshot5000(benchmark::State& state)
{
    const auto& root = big_root();
    for (auto _ : state) {
        auto snapshot = qv::bot::library::get_folder_catalog_snapshot(root);
        // The count is checked so that an empty or partial read is not reported as a fast one.
        if (!snapshot.ok() || snapshot.value().subfolders.size() != kEntries)
            state.SkipWithError("the snapshot was not read");
        benchmark::DoNotOptimize(snapshot);
    }
}

void BM_CatalogLayout5000(benchmark::State& state)
{
    // Read once, outside the loop, so the layout's figure holds none of the read's cost.
    const auto snapshot = qv::bot::library::get_folder_catalog_snapshot(big_root());
    if (!snapshot.ok()) {
        state.SkipWithError("the snapshot was not read");
        return;
    }
    for (auto _ : state) {
        // Rebuilt in each round because the sort below works in place: a reused list would reach
        // it already sorted. Cleaning the names and making the links are thus part of the measured
        // time.
        std::vector<tg::CatalogItem> items;
        items.reserve(snapshot.value().subfolders.size());
        int n = 0;
        // The counter gives each item its own token of fixed width in hex: the first is
        // qvc_0000000000000001, the 5000th qvc_0000000000001388.
        for (const auto& [id, name] : snapshot.value().subfolders)
            items.push_back({"folder",
                             id,
                             "\xF0\x9F\x93\x81",
                             tg::_clean_text(name, 170),
                             tg::_bot_start_url("qv_main_bot", fmt::format("qvc_{:016x}", ++n))});
        tg::_sort_catalog_items(items);
        std::size_t bytes = 0;
        const auto layout =
            tg::lay_out_catalog("Grande", items, "qv_main_bot", [&](const tg::LogicalPage& page) {
                // The callback stands where publishing would be: it adds up the page's size and
                // answers with an address made from the page's key, without any network call. A
                // sum of zero after the layout means that no page came through here.
                bytes += page.bytes; // measured by serialising the page, as it would be sent
                return "https://telegra.ph/" + page.key;
            });
        if (layout.total != kEntries || bytes == 0)
            state.SkipWithError("the layout is wrong");
        benchmark::DoNotOptimize(bytes);
    }
}

BENCHMARK(BM_CatalogSnapshot5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogLayout5000)->Unit(benchmark::kMillisecond);

} // namespace
