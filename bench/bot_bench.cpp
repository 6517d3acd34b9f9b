// The bot database's hot paths against their floors (a repeated watch record against one user read, four
// stream writers against one with the same writes among them): the schema check every operation makes against
// one stat of the file, the folded user search against the same search with SQLite's ASCII LOWER, and the
// three counts of one Bot-button badge refresh over 200 000 notices against one user read by its key;
// bot_queue_bench.cpp adds the send queue against direct sends, bot_browse_bench.cpp a browse page against
// the whole folder.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include "bench/ratio_reporter.h"
#include "bot/admin/user_lists.h"
#include "storage/bot/admin_records.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/download_stats.h"
#include "storage/bot/personal_library.h"
#include "storage/bot/user_search_index.h"
#include "storage/bot/user_search_sql.h"
#include "storage/bot/users.h"
#include "storage/sqlite/connection.h"

namespace {

namespace fs = std::filesystem;
namespace bot = qv::storage::bot;

// Makes the program's one temporary root, points the data variables at it and creates the schema,
// all at the first call. Benchmarks that use the bot database call it first, directly or through a
// fill function, so that the storage code finds this folder.
const fs::path& bench_root()
{
    static const fs::path root = [] {
        // mkdtemp overwrites the six X characters in place and returns a pointer into this string.
        // The path returned below therefore copies the text before the string is destroyed.
        std::string pattern = (fs::temp_directory_path() / "qv-bot-bench-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr)
            std::abort();
        ::setenv("QUIVERLY_DATA_DIR", made, 1);
        ::setenv("QUIVERLY_ROOT", made, 1);
        ::setenv("QUIVERLY_RES_DIR", (fs::path(made) / "res").c_str(), 1);
        // The variables above must be set before this call, which opens the database they lead to.
        // No benchmark on that database could run without its tables, so a failure ends the
        // program.
        if (!bot::create_tables().ok())
            std::abort();
        return fs::path(made);
    }();
    return root;
}

void BM_StatFile(benchmark::State& state)
{
    const fs::path file = bot::runtime_bot_db_path(bench_root());

    // The `struct` keyword is needed because the C library also has a function named stat, which
    // the loop calls.
    struct stat st
    {
    };

    for (auto _ : state)
        benchmark::DoNotOptimize(::stat(file.c_str(), &st));
}

// The tables already exist once bench_root() returns, so the loop times only the repeated call
// that finds the schema in place.
void BM_CreateTablesReady(benchmark::State& state)
{
    (void)bench_root();
    for (auto _ : state)
        benchmark::DoNotOptimize(bot::create_tables().ok());
}

// Builds a private in-memory table that lives as long as the returned connection. The folding
// function is registered on that same connection because SQLite keeps such functions per
// connection.
std::unique_ptr<qv::storage::sqlite::Database> users_10k()
{
    auto db = std::move(qv::storage::sqlite::open(":memory:")).value();
    bot::register_casefold(*db);
    db->exec("CREATE TABLE users (telegram_id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, username "
             "TEXT)");
    // One transaction around the inserts avoids a commit for each row.
    db->exec("BEGIN");
    SQLite::Statement insert(*db, "INSERT INTO users VALUES (?, ?, ?, ?)");
    const char* firsts[] = {"Mario", "Élodie", "Anna", "Luca", "Søren", "Giulia", "Zoë", "Marco"};
    const char* lasts[] = {"Rossi", "Durand", "Bianchi", "Østergaard", "Verdi", "Ferrari", "Müller", "Conti"};
    for (int i = 0; i < 10000; ++i) {
        insert.reset();
        insert.bind(1, 100000 + i);
        insert.bind(2, std::string(firsts[i % 8]) + std::to_string(i % 97));
        // The last name moves on every 8 rows while the first name changes on each, so all 64
        // pairs occur. Row 9 is "Élodie9 Durand", and the pair returns every 64 rows, 157 times in
        // 10,000, which gives the search below something to find.
        insert.bind(3, lasts[(i / 8) % 8]);
        insert.bind(4, "user_" + std::to_string(i));
        insert.exec();
    }
    db->exec("COMMIT");
    return db;
}

// Times one search statement, with the folding function or with LOWER in its place. Preparing it
// stays outside the loop, so the two runs differ in the cost of the function called on the rows.
void run_search(benchmark::State& state, bool lower)
{
    auto db = users_10k();
    auto built = bot::build_user_search_sql("élodie dur");
    std::string sql = "SELECT count(*) FROM users WHERE 1" + built.sql;
    // 12 is the length of "qv_casefold(". The replacement does not contain the text searched for,
    // so the loop ends, and the placeholders keep their number and order. LOWER leaves É as it is,
    // so the two forms may count different rows: they are compared for time, not for results.
    if (lower)
        for (std::size_t at; (at = sql.find("qv_casefold(")) != std::string::npos;)
            sql.replace(at, 12, "LOWER(");
    SQLite::Statement query(*db, sql);
    for (auto _ : state) {
        query.reset();
        // SQLite numbers its parameters from 1, the vector from 0.
        for (std::size_t i = 0; i < built.params.size(); ++i)
            query.bind(static_cast<int>(i + 1), built.params[i]);
        // A count without grouping gives exactly one row, even when nothing matches, so the column
        // can be read at once.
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

/// 100 000 registered users in the bench's bot database, with their download and stream counters.
void fill_users_100k()
{
    // The library may call a benchmark function several times while it looks for an iteration
    // count. The static makes the fill happen once per process.
    static const bool filled = [] {
        (void)bench_root();
        auto db = std::move(bot::connect_bot_db()).value();
        db->exec("BEGIN");
        SQLite::Statement insert(
            *db,
            "INSERT OR REPLACE INTO users (telegram_id, first_name, last_name, username, status, "
            "banned, role, request_date) VALUES (?, ?, ?, ?, 1, 0, 1, '2026-01-01T00:00:00')");
        const char* firsts[] = {"Mario", "Élodie", "Anna", "Luca", "Søren", "Giulia", "Zoë", "Marco"};
        const char* lasts[] = {
            "Rossi", "Durand", "Bianchi", "Østergaard", "Verdi", "Ferrari", "Müller", "Conti"};
        for (int i = 0; i < 100000; ++i) {
            insert.reset();
            // Ids from 2,000,000 up keep clear of user 7 of fill_notices and of the ids from 1000
            // that stream_events uses.
            insert.bind(1, 2000000 + i);
            insert.bind(2, std::string(firsts[i % 8]) + std::to_string(i % 97));
            insert.bind(3, lasts[(i / 8) % 8]);
            insert.bind(4, "list_user_" + std::to_string(i));
            insert.exec();
        }
        db->exec("COMMIT");
        // The names folded once, as the first search after the users arrived does.
        bot::refresh_user_search_index(*db);
        return true;
    }();
    benchmark::DoNotOptimize(filled);
}

/// One searched page of the desktop's registered users over 100 000, with its total, in one read.
void BM_UserListPage100k(benchmark::State& state)
{
    fill_users_100k();
    qv::bot::admin::UserListQuery query;
    query.search = "élodie";
    for (auto _ : state) {
        // One name in eight starts with "Élodie", 12,500 of the 100,000 rows. An empty page is
        // reported as an error, so that a search that finds nothing does not pass for a fast one.
        auto page = qv::bot::admin::read_user_list(query);
        if (!page.ok() || page.value().rows.empty())
            state.SkipWithError("no page");
        benchmark::DoNotOptimize(page);
    }
}

/// 200 000 notices of three kinds in the bench's bot database, every other one read, and one user.
void fill_notices()
{
    static const bool filled = [] {
        (void)bench_root();
        auto db = std::move(bot::connect_bot_db()).value();
        db->exec("BEGIN");
        SQLite::Statement insert(
            *db,
            "INSERT INTO admin_notifications (kind, title, message, ref_id, created_at, read_at) "
            "VALUES (?, 't', 'm', ?, '2026-01-01T00:00:00', ?)");
        const char* kinds[] = {"registration", "ticket", "premium"};
        for (int i = 0; i < 200000; ++i) {
            insert.reset();
            insert.bind(1, kinds[i % 3]);
            insert.bind(2, std::to_string(i));
            // An even row is unread and gets NULL, which bind without a value sets. It must be
            // bound explicitly: reset() keeps earlier bindings, so the date of the row before
            // would stay. Of 200,000 rows, 100,000 end up unread.
            if (i % 2 == 0)
                insert.bind(3);
            else
                insert.bind(3, "2026-01-02T00:00:00");
            insert.exec();
        }
        db->exec("INSERT OR IGNORE INTO users (telegram_id, status, banned, request_date, role) VALUES (7, "
                 "1, 0, 'd', "
                 "1)");
        db->exec("COMMIT");
        return true;
    }();
    (void)filled;
}

// Reads the one user that fill_notices adds. It is the baseline of both the badge counts and the
// repeated watch record.
void BM_PrimaryKeyRead(benchmark::State& state)
{
    fill_notices();
    for (auto _ : state)
        benchmark::DoNotOptimize(bot::get_user(7).ok());
}

void BM_BadgeCounts200k(benchmark::State& state)
{
    fill_notices();
    for (auto _ : state) {
        const auto all = bot::count_unread_admin_notifications();
        const auto registration = bot::count_unread_admin_notifications("registration");
        const auto ticket = bot::count_unread_admin_notifications("ticket");
        // The total must equal the unread rows of fill_notices exactly, so a change to the fill,
        // or another benchmark that adds unread notices to this database, has to be matched here.
        if (!all.ok() || all.value() != 100000 || !registration.ok() || !ticket.ok())
            state.SkipWithError("wrong badge counts");
        benchmark::DoNotOptimize(registration.value_or(0) + ticket.value_or(0));
    }
}

// A player's many range requests of one playback: the same descriptor again within the debounce costs
// reads only, never a write.
void BM_WatchDescriptorRepeat(benchmark::State& state)
{
    fill_notices();
    const bot::Descriptor film = {{"content_type", "movie"},
                                  {"message_id", "77"},
                                  {"channel_id", "-1001"},
                                  {"folder_id", "f"},
                                  {"title", "Film"},
                                  {"is_video", true}};
    // The first record is made before the timed loop, so the loop sees only repeats of a
    // descriptor already stored.
    if (!bot::record_watch_descriptor(7, film).ok())
        state.SkipWithError("first record failed");
    for (auto _ : state) {
        const auto row = bot::record_watch_descriptor(7, film);
        // A repeat within the debounce leaves the play count at 1. The default of 0 makes a row
        // without the field fail as well. The check relies on all repeats falling within the
        // debounce time of the first record.
        if (!row.ok() || row.value().value("play_count", 0) != 1)
            state.SkipWithError("the repeat was not debounced");
    }
}

/// `threads` writers sharing 100 stream events on one file, through the process lock and SQLite's.
void stream_events(benchmark::State& state, int threads)
{
    (void)bench_root();
    // The total is shared out by whole division: one thread writes 100 events, four write 25 each.
    // A thread count that does not divide 100 would write fewer, as 3 threads would write 99.
    constexpr int kTotal = 100;
    for (auto _ : state) {
        std::atomic<int> failures{0};
        std::vector<std::thread> workers;
        // `t` is captured by value because the loop changes it while threads start. The rest is
        // captured by reference, which holds because the threads are joined before those locals
        // go.
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < kTotal / threads; ++i)
                    if (!bot::record_stream_event(1000 + t, "bench").ok())
                        ++failures;
            });
        // All writers must end before the failure count is read. Starting and joining the threads
        // is part of the measured time for one writer as for four.
        for (auto& worker : workers)
            worker.join();
        if (failures.load() != 0)
            state.SkipWithError("a stream event failed (busy)");
    }
}

void BM_StreamEvents1Thread(benchmark::State& state)
{
    stream_events(state, 1);
}

// The number of events is the same as with one thread, so the ratio to that run shows what the
// writers lose or gain by sharing one file.
void BM_StreamEvents4Threads(benchmark::State& state)
{
    stream_events(state, 4);
}

BENCHMARK(BM_StatFile);
BENCHMARK(BM_CreateTablesReady);
BENCHMARK(BM_UserSearchLower10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserSearchCasefold10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserListPage100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrimaryKeyRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BadgeCounts200k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WatchDescriptorRepeat)->Unit(benchmark::kMicrosecond);
// The fixed count becomes part of the reported name, and the pair in main spells it out with
// "/iterations:3".
BENCHMARK(BM_StreamEvents1Thread)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StreamEvents4Threads)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    // Each pair names the measured benchmark first and its baseline second, exactly as the library
    // reports them. Some names belong to the program's other benchmark sources, such as
    // BM_AdminPanelPage10k. A benchmark may be measured in one pair and be the baseline of
    // another, as BM_UserSearchCasefold10k is.
    const int status = qv::bench::run_with_ratios(
        argc,
        argv,
        {{"BM_CreateTablesReady", "BM_StatFile"},
         {"BM_UserSearchCasefold10k", "BM_UserSearchLower10k"},
         {"BM_BadgeCounts200k", "BM_PrimaryKeyRead"},
         {"BM_QueueThroughput/iterations:1", "BM_DirectSends/iterations:1"},
         {"BM_BrowsePageManyFolders", "BM_FolderContentsManyFolders"},
         {"BM_UpdateThroughChain", "BM_UpdateDirect"},
         {"BM_CatalogPicker5000", "BM_BotFolderRecords5000"},
         {"BM_EnrichFromFileCache", "BM_SqlitePointRead"},
         {"BM_WatchDescriptorRepeat", "BM_PrimaryKeyRead"},
         {"BM_StreamEvents4Threads/iterations:3", "BM_StreamEvents1Thread/iterations:3"},
         {"BM_StartMenu1000Users/iterations:1", "BM_StartMenu10Users/iterations:1"},
         {"BM_DispatchNoIo", "BM_UpdateThroughChain"},
         {"BM_PackageTree5000", "BM_IndexListingsBare"},
         {"BM_EstimateSize5000", "BM_PackageTree5000"},
         {"BM_CatalogLayout5000", "BM_CatalogSnapshot5000"},
         {"BM_AdminPanelPage10k", "BM_UserSearchCasefold10k"},
         {"BM_UserListPage100k", "BM_UserSearchCasefold10k"},
         {"BM_BrowsePressFolder20k", "BM_BrowsePageManyFolders"},
         {"BM_LibCPressChecked", "BM_LibCPressLookupOnly"},
         {"BM_PersonalizePackage5000", "BM_PackageWrite5000"},
         {"BM_LibraryBotDeliveries", "BM_LibraryBotBareSends"},
         {"BM_BroadcastOutbox10k/iterations:1", "BM_BroadcastDirect10k/iterations:1"},
         {"BM_DeliveryThroughput", "BM_BareCopies"}});
    std::error_code ec;
    // Cleanup waits until all benchmarks have run, since they share this root. If none of them
    // asked for it, this call makes the folder and then removes it. An error here is ignored and
    // leaves the exit status as it was.
    fs::remove_all(bench_root(), ec);
    return status;
}
