// The bot database's hot paths against their floors: the schema check every operation makes against one
// stat of the file, and the folded user search against the same search with SQLite's ASCII LOWER.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include "bench/ratio_reporter.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/user_search_sql.h"
#include "storage/sqlite/connection.h"

namespace {

namespace fs = std::filesystem;
namespace bot = qv::storage::bot;

const fs::path& bench_root()
{
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "qv-bot-bench-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr)
            std::abort();
        ::setenv("QUIVERLY_DATA_DIR", made, 1);
        ::setenv("QUIVERLY_ROOT", made, 1);
        ::setenv("QUIVERLY_RES_DIR", (fs::path(made) / "res").c_str(), 1);
        if (!bot::create_tables().ok())
            std::abort();
        return fs::path(made);
    }();
    return root;
}

void BM_StatFile(benchmark::State& state)
{
    const fs::path file = bot::runtime_bot_db_path(bench_root());

    struct stat st
    {
    };

    for (auto _ : state)
        benchmark::DoNotOptimize(::stat(file.c_str(), &st));
}

void BM_CreateTablesReady(benchmark::State& state)
{
    (void)bench_root();
    for (auto _ : state)
        benchmark::DoNotOptimize(bot::create_tables().ok());
}

std::unique_ptr<qv::storage::sqlite::Database> users_10k()
{
    auto db = std::move(qv::storage::sqlite::open(":memory:")).value();
    bot::register_casefold(*db);
    db->exec("CREATE TABLE users (telegram_id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, username "
             "TEXT)");
    db->exec("BEGIN");
    SQLite::Statement insert(*db, "INSERT INTO users VALUES (?, ?, ?, ?)");
    const char* firsts[] = {"Mario", "Élodie", "Anna", "Luca", "Søren", "Giulia", "Zoë", "Marco"};
    const char* lasts[] = {"Rossi", "Durand", "Bianchi", "Østergaard", "Verdi", "Ferrari", "Müller", "Conti"};
    for (int i = 0; i < 10000; ++i) {
        insert.reset();
        insert.bind(1, 100000 + i);
        insert.bind(2, std::string(firsts[i % 8]) + std::to_string(i % 97));
        insert.bind(3, lasts[(i / 8) % 8]);
        insert.bind(4, "user_" + std::to_string(i));
        insert.exec();
    }
    db->exec("COMMIT");
    return db;
}

void run_search(benchmark::State& state, bool lower)
{
    auto db = users_10k();
    auto built = bot::build_user_search_sql("élodie dur");
    std::string sql = "SELECT count(*) FROM users WHERE 1" + built.sql;
    if (lower)
        for (std::size_t at; (at = sql.find("qv_casefold(")) != std::string::npos;)
            sql.replace(at, 12, "LOWER(");
    SQLite::Statement query(*db, sql);
    for (auto _ : state) {
        query.reset();
        for (std::size_t i = 0; i < built.params.size(); ++i)
            query.bind(static_cast<int>(i + 1), built.params[i]);
        query.executeStep();
        benchmark::DoNotOptimize(query.getColumn(0).getInt());
    }
}

void BM_UserSearchCasefold10k(benchmark::State& state)
{
    run_search(state, false);
}

void BM_UserSearchLower10k(benchmark::State& state)
{
    run_search(state, true);
}

BENCHMARK(BM_StatFile);
BENCHMARK(BM_CreateTablesReady);
BENCHMARK(BM_UserSearchLower10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserSearchCasefold10k)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const int status = qv::bench::run_with_ratios(
        argc,
        argv,
        {{"BM_CreateTablesReady", "BM_StatFile"}, {"BM_UserSearchCasefold10k", "BM_UserSearchLower10k"}});
    std::error_code ec;
    fs::remove_all(bench_root(), ec);
    return status;
}
