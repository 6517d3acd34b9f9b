// A TMDB card looked up by a new process within 12 hours: the enrichment answered by
// tmdb_metadata_cache.db (open, one indexed read, the JSON parsed), against one primary-key read of the same
// row on a freshly opened connection to the prepared file.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bot/delivery/tmdb/enrichment.h"
#include "storage/sqlite/connection.h"

namespace {

namespace fs = std::filesystem;
namespace tmdb = qv::bot::tmdb;

const tmdb::LookupOptions kLookup{"bench-key", 75, "it", "IT"};

/// A data root holding the card of "The Matrix (1999)" as a first process stored it.
const fs::path& tmdb_root()
{
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "qv-tmdb-bench-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr)
            std::abort();
        nlohmann::json people = nlohmann::json::array();
        for (int i = 0; i < 40; ++i)
            people.push_back(
                {{"type", "Actor"},
                 {"name", "Attore " + std::to_string(i)},
                 {"role", "Ruolo"},
                 {"order", i},
                 {"provider", "tmdb"},
                 {"provider_id", std::to_string(1000 + i)},
                 {"profile_path", "https://image.tmdb.org/t/p/w185/p" + std::to_string(i) + ".jpg"}});
        const nlohmann::json detail{
            {"provider_id", "603"},
            {"overview", std::string(600, 'x')},
            {"genres", {"Azione", "Fantascienza"}},
            {"people", people},
            {"rating", 8.2},
            {"release_date", "1999-03-31"},
            {"runtime", 136},
            {"extra", {{"title", "The Matrix"}, {"vote_count", 25000}, {"status", "Released"}}}};
        const nlohmann::json card{{"title", "The Matrix"},
                                  {"year", "1999"},
                                  {"media_type", "movie"},
                                  {"provider_id", "603"},
                                  {"score", 100},
                                  {"detail", detail},
                                  {"poster_path", "/m.jpg"},
                                  {"poster_url", "https://image.tmdb.org/t/p/w342/m.jpg"},
                                  {"caption", std::string(900, 'c')}};
        tmdb::MetadataCache cache{fs::path(made)};
        const auto key =
            tmdb::cache_key_hash(tmdb::Enricher::folder_key("movie", "The Matrix", 1999, kLookup));
        cache.write(key, 4'000'000'000.0, &card);
        return fs::path(made);
    }();
    return root;
}

double stored_at()
{
    return 4'000'000'100.0; // 100 s after the first process's lookup
}

void BM_EnrichFromFileCache(benchmark::State& state)
{
    const auto& root = tmdb_root();
    for (auto _ : state) {
        tmdb::Enricher fresh(
            {root,
             qv::media::scrapers::TmdbEndpoints{"http://127.0.0.1:9/3", "http://127.0.0.1:9/t/p"},
             stored_at});
        const auto card = fresh.enrich_folder("The Matrix (1999)", "movie", kLookup);
        if (!card)
            state.SkipWithError("the file did not answer");
        benchmark::DoNotOptimize(card);
    }
}

void BM_SqlitePointRead(benchmark::State& state)
{
    const auto file = tmdb_root() / "plugin/bot/tmdb_metadata_cache.db";
    const auto key = tmdb::cache_key_hash(tmdb::Enricher::folder_key("movie", "The Matrix", 1999, kLookup));
    qv::storage::sqlite::OpenOptions options;
    options.wal = true;
    options.lock_wait_seconds = 5.0;
    for (auto _ : state) {
        auto db = qv::storage::sqlite::open(file, options);
        if (!db.ok())
            state.SkipWithError("no file");
        SQLite::Statement row(*db.value(),
                              "SELECT payload_json FROM tmdb_metadata_cache WHERE cache_key = ?");
        row.bind(1, key);
        if (!row.executeStep())
            state.SkipWithError("no row");
        benchmark::DoNotOptimize(row.getColumn(0).getText());
    }
}

BENCHMARK(BM_EnrichFromFileCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqlitePointRead)->Unit(benchmark::kMicrosecond);

} // namespace
