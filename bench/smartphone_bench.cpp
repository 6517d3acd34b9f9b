// The phone backup import over 2 000 backup messages in a simulated Saved Messages (real time, no
// latency): a first import of every device, which also discovers them, against a discovery alone over the
// same messages, printed as their ratio. Each iteration starts from an empty index.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/blocking_runner.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"
#include "ratio_reporter.h"
#include "smartphone/import_service.h"
#include "storage/index/index_db.h"

namespace {

namespace fs = std::filesystem;
namespace sim = mtproto::sim;
namespace ix = qv::storage::index;

constexpr int kBackups = 2000;
constexpr int kApiId = 12345;
constexpr const char* kApiHash = "0123456789abcdef0123456789abcdef";
constexpr const char* kPhone = "+390000000001";

// Unwraps a result or throws its message, so a failed set-up step stops the bench at once. The
// overload below serves results that carry no value.
template <class T> T check(qv::Result<T> result)
{
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    return std::move(result).value();
}

void check(qv::Result<void> result)
{
    if (!result.ok())
        throw std::runtime_error(result.error().message);
}

/// One account whose Saved Messages hold kBackups backups of two phones, and an empty index to copy.
class SavedBed
{
public:
    // The order matters: the app and the user exist before files are posted as that user, and the
    // posts are all in place before the client signs in. The process id in the directory name
    // keeps simultaneous runs apart, and remove_all clears what an earlier process with the same
    // id left.
    SavedBed()
        : m_dir(fs::temp_directory_path() / ("qv_smartphone_bench_" + std::to_string(::getpid())))
    {
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        sim::ServerOptions options;
        // Keeps flood limits from interfering with thousands of posts and reads.
        options.flood.enabled = false;
        server = std::make_shared<sim::Server>(check(sim::Store::open(m_dir / "store", true)), options);
        auto& admin = server->admin();
        check(admin.add_app(kApiId, kApiHash, "bench"));
        check(admin.add_user(sim::UserSpec{kPhone, "Bench", {}, {}, false, {}, 2, "app"}));
        const auto file = m_dir / "IMG.jpg";
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the first post reads them.
        std::ofstream(file) << "photo bytes";
        // Varies the captions by remainder: i = 10 gives pixel-a1, the Gallery tag, folder 10 and
        // album a3. Each phone gets 1 000 backups, 200 of them with the Gallery tag. As 40 is
        // even, the phones never share a folder, while the seven album ids occur on both.
        for (int i = 0; i < kBackups; ++i) {
            sim::PostFileSpec post;
            post.chat = std::string("me:") + kPhone;
            post.path = file;
            post.as = kPhone;
            post.document = true;
            const std::string device = i % 2 == 0 ? "pixel-a1" : "galaxy-b2";
            post.caption = std::string(i % 5 == 0 ? "Quiverly-Gallery: 1" : "Quiverly-Media: 1") +
                           "\nDevice ID: " + device + "\nfileName: IMG_" + std::to_string(i) +
                           ".jpg\npath: DCIM/Camera/" + std::to_string(i % 40) + "/IMG_" + std::to_string(i) +
                           ".jpg\nAlbum ID: a" + std::to_string(i % 7);
            post.name = "IMG_" + std::to_string(i) + ".jpg";
            (void)check(admin.post_file(post));
        }
        mtproto::ClientOptions client_options;
        client_options.api_id = kApiId;
        client_options.api_hash = kApiHash;
        client = server->factory()->user_client(ioc.get_executor(), {}, client_options);
        run(client->connect());
        // The code must be requested before the simulator can be asked for it, and signing in
        // needs the hash returned by this same request.
        const auto sent = run(client->send_code(kPhone));
        (void)run(client->sign_in(kPhone, check(admin.last_code(kPhone)).code, sent.phone_code_hash));
        check(ix::create_tables(m_dir / "empty.db"));
    }

    // Client and server are released before their directory is deleted. The error_code overload
    // keeps a failed deletion from throwing out of the destructor.
    ~SavedBed()
    {
        client.reset();
        server.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Drives one coroutine to its end on this thread and returns its value or rethrows its
    // exception. The restart is needed from the second call on: an io_context that ran out of work
    // stays stopped, so run() would return at once and get() would wait for ever.
    template <class T> T run(mtproto::Task<T> task)
    {
        auto future = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
        ioc.restart();
        ioc.run();
        return future.get();
    }

    /// A fresh copy of the empty index.
    fs::path fresh_index()
    {
        // The counter gives a new name each time, as copy_file throws when the target exists. The
        // copies stay until the bed is destroyed.
        const fs::path db = m_dir / ("index_" + std::to_string(++m_copies) + ".db");
        fs::copy_file(m_dir / "empty.db", db);
        return db;
    }

    // Declared before the server and client so that it is destroyed after them.
    boost::asio::io_context ioc;
    std::shared_ptr<sim::Server> server;
    std::shared_ptr<mtproto::Client> client;
    qv::InlineRunner runner;

private:
    fs::path m_dir;
    int m_copies = 0;
};

// First called while a benchmark's timing is paused, so posting the backups and signing in are not
// measured.
SavedBed& bed()
{
    static SavedBed b;
    return b;
}

// The service keeps using the bed's runner and client, which outlive it because the bed is static.
qv::smartphone::SmartphoneImportService service_on(const fs::path& db)
{
    qv::smartphone::ImportServices services;
    services.runner = &bed().runner;
    services.keys = [] {
        return ix::IdentifierKeys::off();
    };
    return qv::smartphone::SmartphoneImportService(bed().client, db, "", services);
}

void BM_DiscoverSaved2k(benchmark::State& state)
{
    for (auto _ : state) {
        // Copying the index and creating the service are left out of the time.
        state.PauseTiming();
        auto service = service_on(bed().fresh_index());
        state.ResumeTiming();
        const auto result = bed().run(service.discover_devices());
        if (result.scanned != kBackups)
            state.SkipWithError("the discovery did not read every backup");
    }
}

void BM_ImportSaved2k(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto service = service_on(bed().fresh_index());
        state.ResumeTiming();
        const auto result = bed().run(service.import_new());
        // Holds only because each iteration gets its own empty index, in which all 2 000 backups
        // are still new.
        if (result.imported != kBackups)
            state.SkipWithError("the import did not import every backup");
    }
}

BENCHMARK(BM_DiscoverSaved2k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportSaved2k)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    // Must match the Iterations(3) above, since the pair is looked up by full benchmark name.
    const std::string runs = "/iterations:3";
    return qv::bench::run_with_ratios(argc, argv, {{"BM_ImportSaved2k" + runs, "BM_DiscoverSaved2k" + runs}});
}
