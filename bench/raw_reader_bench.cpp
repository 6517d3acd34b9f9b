// The raw file-part reader over the simulated Telegram, in real time: one reader's iter_range over a 64 MiB
// document against the ceiling of one request on the wire at a time, 1 MiB / (R + 1 MiB / C), for a round
// trip R and a connection cap C; and, with neither, beside a plain pread loop over the same blob.
//   qv_raw_reader_bench                                  all (about a minute: the capped runs are slow)
//   qv_raw_reader_bench --benchmark_filter=Uncapped      the GB/s comparison only
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <unistd.h>

#include "mtproto/peer_id.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"
#include "streaming/streamer/raw_reader.h"

namespace {

namespace fs = std::filesystem;
namespace sim = mtproto::sim;
using qv::streaming::TelegramRawGetFileReader;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kFileSize = 64 * kMiB;
constexpr const char* kPhone = "+390000000001";

/// A store with one account that posted a 64 MiB document, its logged-in client and a reader on it.
class Setup
{
public:
    explicit Setup(sim::LatencyModel latency)
        : m_dir(fs::temp_directory_path() / ("qv_raw_reader_bench_" + std::to_string(::getpid())))
    {
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        auto store = sim::Store::open(m_dir / "store", true);
        if (!store.ok())
            throw std::runtime_error(store.error().message);
        sim::ServerOptions options;
        options.latency = latency;
        options.flood.enabled = false;
        server = std::make_shared<sim::Server>(std::move(store).value(), options);
        auto& admin = server->admin();
        check(admin.add_app(12345, "0123456789abcdef0123456789abcdef", "bench"));
        check(admin.add_user(sim::UserSpec{kPhone, "Bench", {}, {}, false, {}, 2, "app"}));
        const auto channel = check(admin.add_channel(sim::ChannelSpec{kPhone, "Bench", {}, false}));
        const auto source = m_dir / "film.bin";
        {
            std::ofstream out(source, std::ios::binary);
            std::string block(static_cast<std::size_t>(kMiB), '\0');
            for (std::int64_t i = 0; i < kFileSize / kMiB; ++i) {
                for (std::size_t j = 0; j < block.size(); j += 4096)
                    block[j] = static_cast<char>(i + static_cast<std::int64_t>(j));
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        sim::PostFileSpec post;
        post.chat = std::to_string(mtproto::marked_channel(channel));
        post.path = source;
        post.as = kPhone;
        post.document = true;
        const auto message = check(admin.post_file(post));
        fs::remove(source);
        blob_path = find_blob();

        mtproto::ClientOptions client_options;
        client_options.api_id = 12345;
        client_options.api_hash = "0123456789abcdef0123456789abcdef";
        client = server->factory()->user_client(ioc.get_executor(), {}, client_options);
        run(client->connect());
        const auto sent = run(client->send_code(kPhone));
        (void)run(client->sign_in(kPhone, check(admin.last_code(kPhone)).code, sent.phone_code_hash));
        auto got = run(client->get_messages(mtproto::marked_channel(channel), {message.id}));
        const auto& doc = *got.at(0)->document();
        location = mtproto::DocumentLocation{doc.id, doc.access_hash, doc.file_reference, {}};
        dc_id = doc.dc_id;
        reader = std::make_shared<TelegramRawGetFileReader>(*client);
    }

    ~Setup()
    {
        reader.reset();
        client.reset();
        server.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    template <class T> T run(mtproto::Task<T> task)
    {
        auto future = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
        ioc.restart();
        ioc.run();
        return future.get();
    }

    /// One pass of iter_range over the whole document; the bytes read.
    std::int64_t read_all()
    {
        auto cursor = reader->iter_range(location, dc_id, kFileSize, 0, kFileSize - 1);
        return run([](std::unique_ptr<qv::streaming::RawRangeCursor> c) -> mtproto::Task<std::int64_t> {
            std::int64_t total = 0;
            while (auto block = co_await c->next()) {
                benchmark::DoNotOptimize(block->data());
                total += static_cast<std::int64_t>(block->size());
            }
            co_return total;
        }(std::move(cursor)));
    }

    boost::asio::io_context ioc;
    std::shared_ptr<sim::Server> server;
    std::shared_ptr<mtproto::Client> client;
    std::shared_ptr<TelegramRawGetFileReader> reader;
    mtproto::DocumentLocation location;
    int dc_id = 0;
    fs::path blob_path;

private:
    template <class T> static T check(qv::Result<T> result)
    {
        if (!result.ok())
            throw std::runtime_error(result.error().message);
        return std::move(result).value();
    }

    static void check(qv::Result<void> result)
    {
        if (!result.ok())
            throw std::runtime_error(result.error().message);
    }

    // The store's only blob: the posted document.
    fs::path find_blob() const
    {
        for (const auto& entry : fs::recursive_directory_iterator(m_dir / "store" / "blobs"))
            if (entry.is_regular_file() && static_cast<std::int64_t>(entry.file_size()) == kFileSize)
                return entry.path();
        throw std::runtime_error("the posted blob is missing");
    }

    fs::path m_dir;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Args: round trip R in ms, connection cap C in MiB/s.
void BM_RawReaderCapped(benchmark::State& state)
{
    const auto round_trip = std::chrono::milliseconds(state.range(0));
    const double cap = static_cast<double>(state.range(1) * kMiB);
    Setup setup(sim::LatencyModel{round_trip, std::chrono::milliseconds(0), cap});
    const double ceiling =
        static_cast<double>(kMiB) / (std::chrono::duration<double>(round_trip).count() + kMiB / cap);
    double bytes = 0, elapsed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bytes += static_cast<double>(setup.read_all());
        const double took = seconds_since(start);
        elapsed += took;
        state.SetIterationTime(took);
    }
    const double achieved = bytes / elapsed;
    state.counters["MiB/s"] = achieved / kMiB;
    state.counters["ceiling_MiB/s"] = ceiling / kMiB;
    state.counters["ratio_to_ceiling"] = achieved / ceiling;
}

BENCHMARK(BM_RawReaderCapped)
    ->Args({20, 4})
    ->Args({100, 6})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// No round trip, no cap: the simulator's own cost, beside a plain pread loop over the same blob.
void BM_RawReaderUncapped(benchmark::State& state)
{
    Setup setup(sim::LatencyModel{});
    const int fd = ::open(setup.blob_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the blob");
        return;
    }
    std::vector<char> buffer(static_cast<std::size_t>(kMiB));
    double reader_seconds = 0, pread_seconds = 0, bytes = 0;
    (void)setup.read_all(); // the media connection, the caches and the page cache, once
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bytes += static_cast<double>(setup.read_all());
        const double took = seconds_since(start);
        reader_seconds += took;
        state.SetIterationTime(took);

        start = std::chrono::steady_clock::now();
        for (std::int64_t offset = 0; offset < kFileSize; offset += kMiB) {
            const auto n = ::pread(fd, buffer.data(), buffer.size(), offset);
            benchmark::DoNotOptimize(n);
        }
        pread_seconds += seconds_since(start);
    }
    ::close(fd);
    const double gb = 1e9;
    state.counters["reader_GB/s"] = bytes / reader_seconds / gb;
    state.counters["pread_GB/s"] = bytes / pread_seconds / gb;
    state.counters["ratio_to_pread"] = pread_seconds / reader_seconds;
}

BENCHMARK(BM_RawReaderUncapped)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
