// The library inspector over a 100 000-film catalogue: an index of films named "Title NNNNN (YYYY).mkv" in
// 1 000 folders (one film in a hundred split in three parts), scanned once into a movie library with TMDB
// off. The catalogue's first page (order "recent", 72 rows, caches cleared) and its statistics are each
// reported against their own statements stepped bare on the same file.
#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_dir.h"
#include "media/catalog/library_scan.h"
#include "media/inspector/inspector_repository.h"
#include "ratio_reporter.h"
#include "storage/index/index_db.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"

namespace {

namespace fs = std::filesystem;
namespace idx = qv::storage::index;
namespace sm = qv::storage::media;
namespace mi = qv::media::inspector;

constexpr int kFiles = 100'000;
constexpr int kFolders = 1'000;
constexpr const char* kRoot = "films";

struct Fixture
{
    fs::path index;
    sm::MediaDb media;
    std::int64_t library = 0;
};

void build_index(const fs::path& path)
{
    if (!idx::create_tables(path).ok())
        throw std::runtime_error("index");
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA synchronous = OFF");
    SQLite::Transaction tx(db);
    db.exec(
        fmt::format("INSERT INTO folders (id, name, path, parent_folders, status) VALUES ('{}', 'Film', '', "
                    "'0000000000', 'active')",
                    kRoot));
    SQLite::Statement folder(
        db,
        "INSERT INTO folders (id, name, path, parent_folders, status) VALUES (?, ?, '', ?, "
        "'active')");
    for (int f = 0; f < kFolders; ++f) {
        folder.reset();
        folder.bind(1, fmt::format("f{:04d}", f));
        folder.bind(2, fmt::format("Cartella {:04d}", f));
        folder.bind(3, kRoot);
        folder.exec();
    }
    SQLite::Statement file(
        db,
        "INSERT INTO files (message_id, channel_id, peso, file_id, file_name, date, caption, "
        "parent_id, type, ext, status) VALUES (?, '-1001', ?, '', ?, '2024-01-01', '', ?, "
        "'file', ?, 'active')");
    int message = 0;
    for (int film = 0; message < kFiles; ++film) {
        const std::string base = fmt::format("Title {:05d} ({}).mkv", film, 1950 + film % 70);
        const std::string parent = fmt::format("f{:04d}", film % kFolders);
        const bool split = film % 100 == 0 && message + 3 <= kFiles;
        for (int part = 1; part <= (split ? 3 : 1); ++part) {
            file.reset();
            file.bind(1, std::to_string(++message));
            file.bind(2, 1'000'000 + film);
            file.bind(3, split ? fmt::format("{}.{:03d}", base, part) : base);
            file.bind(4, parent);
            file.bind(5, split ? fmt::format(".{:03d}", part) : std::string(".mkv"));
            file.exec();
        }
    }
    tx.commit();
}

const Fixture& fixture()
{
    static const Fixture built = [] {
        const fs::path& dir = qv::bench::bench_dir("qv_inspector_bench");
        Fixture f{dir / "database.db", sm::MediaDb(dir / sm::kMediaDbFileName), 0};
        build_index(f.index);
        sm::LibraryFields fields;
        fields.name = "Film";
        fields.type = "movie";
        fields.root_folder_id = kRoot;
        f.library = sm::add_library(f.media, fields).value();
        qv::media::catalog::ScanOptions options;
        options.library_id = f.library;
        const auto scanned = qv::media::catalog::run_library_scan(f.media, f.index, options, {});
        if (!scanned.ok)
            throw std::runtime_error("scan: " + scanned.message);
        return f;
    }();
    return built;
}

mi::CatalogQuery first_page()
{
    mi::CatalogQuery query;
    query.library_id = fixture().library;
    query.order = "recent";
    query.limit = 72;
    return query;
}

void BM_CatalogFirstPage100k(benchmark::State& state)
{
    const auto& f = fixture();
    mi::InspectorRepository repo(f.media, f.index);
    for (auto _ : state) {
        repo.clear_cache();
        auto rows = repo.catalog_items(first_page());
        if (!rows.ok() || rows.value().size() != 72)
            state.SkipWithError("catalogue page");
        benchmark::DoNotOptimize(rows);
    }
}

void BM_CatalogFirstPage100k_Sqlite(benchmark::State& state)
{
    const auto& f = fixture();
    const auto statements = mi::catalog_statements(first_page());
    for (auto _ : state) {
        auto db = f.media.connect_media_db().value();
        SQLite::Statement ids(*db, statements.ids_sql);
        const std::size_t paging = statements.ids_values.size() - 2;
        for (std::size_t i = 0; i < statements.ids_values.size(); ++i) {
            if (i >= paging)
                ids.bind(static_cast<int>(i + 1),
                         static_cast<std::int64_t>(std::stoll(statements.ids_values[i])));
            else
                ids.bind(static_cast<int>(i + 1), statements.ids_values[i]);
        }
        std::string list = "[";
        while (ids.executeStep())
            list += (list.size() > 1 ? "," : "") + std::to_string(ids.getColumn(0).getInt64());
        list += "]";
        for (const auto* sql : {&statements.items_sql, &statements.images_sql, &statements.tasks_sql}) {
            SQLite::Statement q(*db, *sql);
            q.bind(1, list);
            while (q.executeStep())
                for (int c = 0; c < q.getColumnCount(); ++c)
                    benchmark::DoNotOptimize(q.getColumn(c).getText());
        }
    }
}

void BM_CatalogStats100k(benchmark::State& state)
{
    const auto& f = fixture();
    mi::InspectorRepository repo(f.media, f.index);
    for (auto _ : state) {
        repo.clear_cache();
        auto stats = repo.catalog_stats(f.library);
        if (!stats.ok())
            state.SkipWithError("statistics");
        benchmark::DoNotOptimize(stats);
    }
}

void BM_CatalogStats100k_Sqlite(benchmark::State& state)
{
    const auto& f = fixture();
    const auto [items, failed] = mi::catalog_stats_statements(true);
    for (auto _ : state) {
        auto db = f.media.connect_media_db().value();
        for (const auto* sql : {&items, &failed}) {
            SQLite::Statement q(*db, *sql);
            q.bind(1, f.library);
            while (q.executeStep())
                for (int c = 0; c < q.getColumnCount(); ++c)
                    benchmark::DoNotOptimize(q.getColumn(c).getInt64());
        }
    }
}

BENCHMARK(BM_CatalogFirstPage100k_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CatalogFirstPage100k)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CatalogStats100k_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CatalogStats100k)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    const std::string runs = "/iterations:10";
    return qv::bench::run_with_ratios(
        argc,
        argv,
        {{"BM_CatalogFirstPage100k" + runs, "BM_CatalogFirstPage100k_Sqlite" + runs},
         {"BM_CatalogStats100k" + runs, "BM_CatalogStats100k_Sqlite" + runs}});
}
