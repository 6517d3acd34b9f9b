// Source references over a large catalogue: 200 000 items and 400 000 parts, one episode split in 128
// parts. BM_ResolveQvsrcs128 resolves a 128-pair qvsrcs reference (two lookups on the named indexes per
// pair); BM_ItemPointLookup, its baseline, is one such lookup, on a connection of its own as every
// operation of the media database opens one.
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include "bench_dir.h"
#include "storage/media/media_db.h"
#include "storage/media/media_requests.h"

namespace {

namespace sm = qv::storage::media;

constexpr int kItems = 200000;
constexpr int kPartsPerItem = 2;
constexpr int kEpisodeParts = 128;
constexpr const char* kChannel = "-1001234567890";

// The filled database and the reference text, which is built while the parts are inserted so that
// it names exactly the parts of the last item.
struct RequestFixture
{
    sm::MediaDb media;
    std::string reference;
};

// Built once, on the first call from either benchmark and outside their timed loops.
const RequestFixture& request_fixture()
{
    static const RequestFixture built = [] {
        const auto dir = qv::bench::bench_dir("qv_media_requests_bench");
        RequestFixture f{sm::MediaDb(dir / sm::kMediaDbFileName), "qvsrcs:"};
        if (!f.media.init_media_db().ok())
            throw std::runtime_error("media database");
        SQLite::Database db(f.media.file().string(), SQLite::OPEN_READWRITE);
        // One transaction for all the rows; without it each of the 600 000 or so inserts would
        // commit by itself.
        db.exec("BEGIN");
        db.exec("INSERT INTO media_libraries (id, name, type, root_folder_id, created_at, updated_at) VALUES "
                "(1, 'Serie', 'series', 'r', 'x', 'x')");
        SQLite::Statement item(
            db,
            "INSERT INTO media_items (id, library_id, type, file_channel_id, file_message_id, "
            "created_at, updated_at) VALUES (?, 1, 'episode', ?, ?, 'x', 'x')");
        SQLite::Statement part(db,
                               "INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, "
                               "created_at, updated_at) VALUES (?, ?, ?, ?, 'x', 'x')");
        // One counter numbers items and parts alike, so no two rows share a message id: item 1
        // takes 1, its part 2, item 2 takes 3.
        std::int64_t message = 1;
        for (int i = 1; i <= kItems; ++i) {
            item.reset();
            item.bind(1, i);
            item.bind(2, kChannel);
            item.bind(3, std::to_string(message++));
            item.exec();
            // The first 64 items get one part, the last gets 128 and the others two, which offsets
            // half of the long episode: 64 + 399 870 + 128 = 400 062 parts.
            const int parts = i == kItems ? kEpisodeParts : kPartsPerItem - (i <= kEpisodeParts / 2 ? 1 : 0);
            for (int p = 1; p <= parts; ++p) {
                part.reset();
                part.bind(1, i);
                part.bind(2, p);
                part.bind(3, kChannel);
                part.bind(4, std::to_string(message));
                // Collects the last item's parts as channel:message pairs, comma separated, from
                // message 599935 to 600062. The item's own message, 599934, is left out, so the
                // reference names parts only.
                if (i == kItems)
                    f.reference += (p > 1 ? "," : "") + std::string(kChannel) + ":" + std::to_string(message);
                ++message;
                part.exec();
            }
        }
        db.exec("COMMIT");
        // Run after the rows are in, so that the query planner's statistics describe the full
        // tables.
        db.exec("ANALYZE");
        return f;
    }();
    return built;
}

void BM_ItemPointLookup(benchmark::State& state)
{
    const auto& f = request_fixture();
    for (auto _ : state) {
        // Inside the timed loop on purpose of the comparison: an iteration costs the init, the
        // connection, the prepare and one step.
        if (!f.media.init_media_db().ok())
            state.SkipWithError("init");
        auto conn = f.media.connect_media_db();
        // INDEXED BY makes the prepare fail if the index is missing, instead of quietly falling
        // back to a table scan.
        SQLite::Statement q(
            **conn,
            "SELECT id FROM media_items INDEXED BY idx_media_items_file_ref WHERE file_channel_id "
            "= ? AND file_message_id = ?");
        q.bind(1, kChannel);
        // Message 777 belongs to item 281: items from 65 on start at 129 and take three numbers
        // each, and 129 + 3 * 216 = 777. Changing the part counts can turn this into a lookup that
        // finds nothing, which no check here would report.
        q.bind(2, "777");
        benchmark::DoNotOptimize(q.executeStep());
    }
}

void BM_ResolveQvsrcs128(benchmark::State& state)
{
    const auto& f = request_fixture();
    for (auto _ : state) {
        const auto id = sm::resolve_media_item_request(f.media, f.reference);
        // Tests the call, then that an item was found, then that it is the split episode, the last
        // item inserted.
        if (!id.ok() || !*id || **id != kItems)
            state.SkipWithError("the episode was not resolved");
        benchmark::DoNotOptimize(id);
    }
}

// No fixed iteration count here, so the names stay bare, as the ratio pair in
// bench/media_scan_bench.cpp spells them.
BENCHMARK(BM_ItemPointLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveQvsrcs128)->Unit(benchmark::kMicrosecond);

} // namespace
