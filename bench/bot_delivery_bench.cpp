// A lib:c: press up to the delivery call: the stored source of the token and the live re-check of the file
// (active, in active folders up to a monitored library) against the token lookup alone, over an index of
// 20 000 files in folders five deep. The re-check is what keeps a trashed or moved file out of the chat; it
// should cost a small multiple of the lookup.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include "bot/conversation/content_cards.h"
#include "bot/library/descriptors.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/content_refs.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"

namespace {

namespace fs = std::filesystem;
namespace sb = qv::storage::bot;

constexpr int kFiles = 20000;

struct Bed
{
    fs::path root;
    std::string token;
};

/// Points the settings and the bot database at this bench's data root for one benchmark, and back after,
/// so that the other benchmarks of the program keep their own.
class UseRoot
{
public:
    explicit UseRoot(const fs::path& root)
    {
        if (const char* was = std::getenv("QUIVERLY_DATA_DIR"))
            m_previous = was;
        ::setenv("QUIVERLY_DATA_DIR", root.c_str(), 1);
        sb::testing::reset_path_state();
        qv::storage::settings::testing::reset_settings_store(
            qv::storage::settings::settings_paths_from_environment(root));
        if (!qv::storage::settings::save_config({{"DB_NAME", (root / "database.db").string()}}).ok())
            std::abort();
    }

    ~UseRoot()
    {
        if (m_previous)
            ::setenv("QUIVERLY_DATA_DIR", m_previous->c_str(), 1);
        else
            ::unsetenv("QUIVERLY_DATA_DIR");
        sb::testing::reset_path_state();
    }

private:
    std::optional<std::string> m_previous;
};

const Bed& bed()
{
    static const Bed made = [] {
        std::string pattern = (fs::temp_directory_path() / "qv-bot-delivery-bench-XXXXXX").string();
        const char* dir = ::mkdtemp(pattern.data());
        if (dir == nullptr)
            std::abort();
        static const struct Remove
        {
            fs::path path;
            ~Remove()
            {
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        } remove{dir};
        Bed out{dir, {}};
        UseRoot use(out.root);
        const fs::path index = out.root / "database.db";
        if (!qv::storage::index::create_tables(index).ok() || !sb::create_tables().ok())
            std::abort();
        {
            auto db = qv::storage::sqlite::open(index);
            if (!db.ok())
                std::abort();
            auto& conn = *db.value();
            SQLite::Transaction transaction(conn);
            const char* chain[][3] = {{"lib", "", "Serie"},
                                      {"show", "lib", "Show"},
                                      {"season", "show", "Stagione 1"},
                                      {"disc", "season", "Disco"},
                                      {"part", "disc", "Parte"}};
            for (const auto& folder : chain) {
                SQLite::Statement insert(conn,
                                         "INSERT INTO folders (id, name, path, parent_folders, type, status) "
                                         "VALUES (?, ?, '', ?, 'folder', 'active')");
                insert.bind(1, folder[0]);
                insert.bind(2, folder[2]);
                insert.bind(3, folder[1]);
                insert.exec();
            }
            SQLite::Statement file(
                conn,
                "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, "
                "parent_id, type, ext, status) VALUES (?, '-1001', 1, ?, '2024-01-01', '', "
                "'part', 'file', 'mkv', 'active')");
            for (int n = 1; n <= kFiles; ++n) {
                file.bind(1, std::to_string(n));
                file.bind(2, "Episodio." + std::to_string(n) + ".mkv");
                file.exec();
                file.reset();
            }
            transaction.commit();
        }
        if (!sb::add_folder("lib", "Serie", "", "series").ok())
            std::abort();
        auto remembered =
            sb::remember_content_ref(qv::bot::describe_file(std::to_string(kFiles / 2), "-1001"));
        if (!remembered.ok())
            std::abort();
        out.token = sb::descriptor_text(remembered.value(), "ref_token");
        if (out.token.empty())
            std::abort();
        return out;
    }();
    return made;
}

/// The Part's fast path alone: the stored source of the token.
void BM_LibCPressLookupOnly(benchmark::State& state)
{
    const auto& b = bed();
    UseRoot use(b.root);
    for (auto _ : state) {
        auto stored = sb::resolve_content_ref_for_delivery(b.token);
        if (!stored.ok() || stored.value().empty())
            state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(stored);
    }
}

/// The press as built: the lookup, then the file checked against the live catalogue.
void BM_LibCPressChecked(benchmark::State& state)
{
    const auto& b = bed();
    UseRoot use(b.root);
    for (auto _ : state) {
        auto stored = sb::resolve_content_ref_for_delivery(b.token);
        if (!stored.ok() || stored.value().empty()) {
            state.SkipWithError("lookup failed");
            break;
        }
        auto live = qv::bot::live_file_now(sb::descriptor_text(stored.value(), "message_id"),
                                           sb::descriptor_text(stored.value(), "channel_id"));
        if (!live)
            state.SkipWithError("live check failed");
        benchmark::DoNotOptimize(live);
    }
}

} // namespace

BENCHMARK(BM_LibCPressLookupOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibCPressChecked)->Unit(benchmark::kMicrosecond);
