// The reference client (the npm package `telegram`) uploading and downloading a 16 MiB file through
// `qv-tgsim serve` on loopback: the baseline the network backend's own transfer figures are read against.
// The ratios printed at the end compare each transfer's time with AES-256-IGE over the same bytes in this
// process, measured in the same run (every byte crosses IGE twice on the wire: once per side).
// BM_BotUpdatesOverWire against BM_BotUpdatesInProcess: 2000 private messages from 20 users reaching one
// bot's handler once each, through NetClient and the wire front end against the in-process client.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <atomic>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench/aes_ige_baseline.h"
#include "bench/bench_dir.h"
#include "bench/ratio_reporter.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/worker_pool.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/net_client.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "mtproto/sim/wire/server_key.h"
#include "mtproto/sim/wire/wire_server.h"
#include "support/interop.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t kFileSize = 16u << 20;
constexpr const char* kPhone = "+390000000001";
constexpr const char* kPassword = "bench";

/// A store with one user and a channel, `qv-tgsim serve` on it, and the file to send.
struct Bed
{
    // Prepares the store in this process first, then starts the server program on it, and last
    // collects the ports it listens on.
    Bed()
    {
        const fs::path& dir = qv::bench::bench_dir("qv_sim_wire_bench");
        store = dir / "store";
        {
            // The inner block ends the life of this server and its store before the child process
            // below opens the same folder. Keep the setup calls inside it.
            auto opened = mtproto::sim::Store::open(store, true);
            auto server = std::make_shared<mtproto::sim::Server>(std::move(opened).value(),
                                                                 mtproto::sim::ServerOptions{});
            auto& admin = server->admin();
            (void)admin.add_app(4242, "0123456789abcdef0123456789abcdef", "bench");
            mtproto::sim::UserSpec user;
            user.phone = kPhone;
            user.first_name = "Bench";
            user.password = kPassword;
            (void)admin.add_user(user).value();
            mtproto::sim::ChannelSpec channel_spec;
            channel_spec.owner = kPhone;
            channel_spec.title = "Bench";
            channel = mtproto::marked_channel(admin.add_channel(channel_spec).value());
            (void)admin.post_text(std::to_string(channel), "start", kPhone);
        }
        file = dir / "file.bin";
        std::ofstream out(file, std::ios::binary);
        // One random block of 1 MiB is written 16 times. The loop writes whole blocks only, so
        // kFileSize must stay a multiple of the block size.
        const std::string block = qv::mtproto::net::random_bytes(1 << 20);
        for (std::size_t i = 0; i < kFileSize; i += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        // Closing flushes the stream, so the client program finds the complete file.
        out.close();
        serve = std::make_unique<qv::test::BackgroundProgram>(
            std::vector<std::string>{
                QV_TGSIM_EXE, "--store", store.string(), "--json", "serve", "--port", "0"},
            dir / "serve");
        // Waits up to 30 s for the server's first output line. Parsing without exceptions turns an
        // empty or broken line into a value that is not an object, so the one check below covers
        // both a server that failed to start and one that printed something else.
        const json table = json::parse(serve->first_line(std::chrono::seconds(30)), nullptr, false);
        if (!table.is_object())
            throw std::runtime_error("qv-tgsim serve did not start: " + serve->errors());
        // Joins the ports with commas, with none before the first: three servers give a text such
        // as "5001,5002,5003".
        for (const auto& dc : table["dcs"])
            ports += (ports.empty() ? "" : ",") + std::to_string(dc["port"].get<int>());
    }

    /// One upload and one download by the reference client: its seconds for each.
    std::pair<double, double> transfer()
    {
        // Runs the client program once for both directions, since one run reports both times;
        // start-up and login stay out of the figures because the client does its own timing.
        const fs::path log = qv::bench::bench_dir("qv_sim_wire_bench") / "node.log";
        // One login for the whole run: codes are rate-limited per phone.
        ::setenv("QV_SIM_WIRE_SESSION", (store.parent_path() / "user.session").c_str(), 1);
        const auto run =
            qv::test::run_program({"node",
                                   std::string(QV_SOURCE_DIR) + "/tests/interop/sim_wire_client.js",
                                   qv::test::interop_modules().string(),
                                   QV_TGSIM_EXE,
                                   store.string(),
                                   ports,
                                   "speed",
                                   kPhone,
                                   kPassword,
                                   std::to_string(channel),
                                   file.string()},
                                  log);
        // The result is the last line that starts with a brace; anything printed before it is
        // skipped. In "log\n{...}" the newline is at 3, so the parse starts at 4. With no such
        // newline the whole output is parsed.
        const auto start = run.output.rfind("\n{");
        const json got =
            json::parse(run.output.substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
        // Checks the exit code as well: a client that printed a result and then failed does not
        // count.
        if (run.exit_code != 0 || !got.is_object())
            throw std::runtime_error("the reference client failed: " + run.output);
        return {got["upload_seconds"].get<double>(), got["download_seconds"].get<double>()};
    }

    fs::path store, file;
    mtproto::PeerId channel = 0;
    std::unique_ptr<qv::test::BackgroundProgram> serve;
    std::string ports;
};

Bed& bed()
{
    // Built on first use, so running only the bot or AES benchmarks starts no server program. Both
    // reference benchmarks then share this one, which ends with the process.
    static Bed instance;
    return instance;
}

void per_file(benchmark::State& state)
{
    // Three iterations of 16 MiB count as 48 MiB, from which the library works out the bytes per
    // second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_AesIgeBaseline(benchmark::State& state)
{
    qv::bench::aes_ige_round_trips(state, kFileSize);
    per_file(state);
}

/// One direction of the reference client's transfers (upload when `up`), timed by the client itself.
void reference_transfer(benchmark::State& state, bool up)
{
    // Asked before bed() is touched, so a machine without the reference client skips the benchmark
    // without building a store or starting a server.
    if (const std::string why = qv::test::reference_client_missing(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        // Both directions are carried out on each iteration, though only one of the two times is
        // reported.
        const auto [upload, download] = bed().transfer();
        state.SetIterationTime(up ? upload : download);
    }
    per_file(state);
}

void BM_ReferenceUpload(benchmark::State& state)
{
    reference_transfer(state, true);
}

void BM_ReferenceDownload(benchmark::State& state)
{
    reference_transfer(state, false);
}

constexpr int kBotUsers = 20;
// A multiple of the user count, so each of the 20 users sends exactly 100 messages a round.
constexpr int kBotMessages = 2000;

/// A store with 20 users who started one bot, whose client listens with a counting handler, in process or
/// over the wire front end on loopback.
struct BotBed
{
    // The steps depend on each other: users and bot first, then the wire front end if wanted, then
    // the client with its handler, and only then the thread and the login.
    explicit BotBed(bool wire)
    {
        // Each variant has a folder of its own, so neither finds the other's store or sessions.
        const fs::path dir = qv::bench::bench_dir(wire ? "qv_sim_wire_bench_bot_wire" : "qv_sim_wire_bench_bot");
        fs::remove_all(dir / "store");
        mtproto::sim::ServerOptions options;
        // A round posts 2000 messages as fast as it can, which flood limits could slow down or
        // refuse.
        options.flood.enabled = false;
        server = std::make_shared<mtproto::sim::Server>(mtproto::sim::Store::open(dir / "store", true).value(),
                                                        options);
        auto& admin = server->admin();
        (void)admin.add_app(4242, "0123456789abcdef0123456789abcdef", "bench");
        mtproto::sim::UserSpec owner;
        owner.phone = "+390000000100";
        owner.first_name = "Owner";
        (void)admin.add_user(owner).value();
        mtproto::sim::BotSpec bot_spec{owner.phone, "bench_bot", "Bench", std::nullopt};
        const auto token = admin.add_bot(bot_spec).value().token;
        for (int i = 0; i < kBotUsers; ++i) {
            mtproto::sim::UserSpec user;
            // The endings run from 10 to 29, so the 20 numbers are distinct and equally long.
            user.phone = "+3900000002" + std::to_string(10 + i);
            user.first_name = "User";
            (void)admin.add_user(user).value();
            (void)admin.post_text("@bench_bot", "/start", user.phone);
            users.push_back(user.phone);
        }
        // Starts as the in-process factory and is replaced only for the wire variant. The code
        // after the branch is the same for both, so the two figures differ by the transport alone.
        std::shared_ptr<mtproto::ClientFactory> factory = server->factory();
        if (wire) {
            key = std::make_unique<qv::mtproto::net::RsaPrivateKey>(
                mtproto::sim::wire::ensure_server_key(dir / "store").value());
            mtproto::sim::wire::WireOptions wire_options;
            // Port 0 lets the system choose free ports. The real ones are known only after
            // start(), which is why the table is read below it.
            wire_options.first_port = 0;
            front = std::make_unique<mtproto::sim::wire::WireServer>(
                ioc.get_executor(), server, *key, runner, wire_options);
            if (!front->start().ok())
                throw std::runtime_error("the wire front end did not start");
            qv::mtproto::net::NetConfig config;
            for (const auto& address : front->table())
                config.addresses[address.dc_id] = mtproto::DcOption{address.dc_id, address.ip, address.port};
            // The client is given the public half of the very key the front end was built with;
            // with another key the handshake could not succeed.
            config.server_keys = {key->public_key()};
            factory = qv::mtproto::net::make_net_factory(std::move(config), qv::system_clock());
        }
        mtproto::ClientOptions client_options;
        client_options.api_id = 4242;
        client_options.api_hash = "0123456789abcdef0123456789abcdef";
        client_options.receive_updates = true;
        // The store is new on each run, so a session file from an earlier one would name a login
        // it does not know.
        fs::remove_all(dir / "sessions");
        fs::create_directories(dir / "sessions");
        bot = factory->file_client(ioc.get_executor(), dir / "sessions" / "bot", client_options);
        // Set before the bot logs in, so no update can arrive without a handler. It runs on the
        // context's thread while round() reads the count from the benchmark's thread, hence the
        // atomic.
        bot->set_update_handler([this](mtproto::Update update) -> mtproto::Task<void> {
            if (std::holds_alternative<mtproto::NewMessage>(update))
                heard.fetch_add(1);
            co_return;
        });
        // The work guard keeps run() from returning while nothing is pending. From here on the
        // context belongs to this thread, and other threads hand it work through co_spawn.
        thread = std::thread([this] { ioc.run(); });
        auto started = boost::asio::co_spawn(ioc, bot->start_bot(token), boost::asio::use_future);
        (void)started.get();
        // The /start messages came before the bot listened: whatever of them it hears is not counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    ~BotBed()
    {
        // Disconnecting needs the context still running, so it is spawned there and waited for
        // before the loop is stopped. The bot goes first, then the front end it is connected to.
        auto stopped = boost::asio::co_spawn(
            ioc,
            [this]() -> boost::asio::awaitable<void> {
                co_await bot->disconnect();
                if (front)
                    co_await front->stop();
            },
            boost::asio::use_future);
        // Uses wait() and not get(), so an exception from the shutdown is not rethrown out of the
        // destructor.
        stopped.wait();
        bot.reset();
        work.reset();
        ioc.stop();
        // The thread must be joined before the members are destroyed, since it runs the context
        // they use; destroying a thread that is still joinable would end the program.
        thread.join();
        pool.stop();
    }

    /// Seconds from the first send until the handler heard all 2000 messages once.
    double round()
    {
        // The handler's count is never reset, so each round measures from where the last one
        // ended: the second round may start at 2000 and wait for 4000.
        const auto before = heard.load();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBotMessages; ++i)
            (void)server->admin().post_text("@bench_bot", "m" + std::to_string(i), users[i % kBotUsers]);
        // Counted from the first send, so the 120 s cover posting as well as delivery. Without a
        // limit one lost message would hang the benchmark.
        const auto deadline = start + std::chrono::seconds(120);
        while (heard.load() < before + kBotMessages && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Different from, not just below: a message heard twice pushes the count past the target
        // and fails the round, just as a lost one does at the deadline.
        if (heard.load() != before + kBotMessages)
            throw std::runtime_error("the bot heard " + std::to_string(heard.load() - before) + " of " +
                                     std::to_string(kBotMessages) + " messages");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // Members are destroyed in reverse order, so the context, the pool and its runner, the server
    // and the key all outlive the front end that was built from them.
    boost::asio::io_context ioc;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
    qv::WorkerPool pool{2};
    qv::WorkerPoolRunner runner{pool};
    std::shared_ptr<mtproto::sim::Server> server;
    std::unique_ptr<qv::mtproto::net::RsaPrivateKey> key;
    std::unique_ptr<mtproto::sim::wire::WireServer> front;
    std::shared_ptr<mtproto::Client> bot;
    std::vector<std::string> users;
    std::atomic<int> heard{0};
    std::thread thread;
};

void bot_updates(benchmark::State& state, bool wire)
{
    // Setup, login and shutdown happen outside the loop, and only the seconds returned by round()
    // are reported.
    BotBed bot_bed(wire);
    for (auto _ : state)
        state.SetIterationTime(bot_bed.round());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBotMessages);
}

void BM_BotUpdatesInProcess(benchmark::State& state)
{
    bot_updates(state, false);
}

void BM_BotUpdatesOverWire(benchmark::State& state)
{
    bot_updates(state, true);
}

// The fixed number of iterations and the manual time both become part of the benchmark's reported
// name, which main relies on.
BENCHMARK(BM_BotUpdatesInProcess)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BotUpdatesOverWire)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_AesIgeBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceUpload)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceDownload)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Each pair names a benchmark and the one it is measured against. The names must match the
    // reported ones exactly: changing Iterations(3) or UseManualTime() above means changing them
    // here too. BM_AesIgeBaseline is registered with neither, so its name has no suffix.
    return qv::bench::run_with_ratios(
        argc,
        argv,
        {{"BM_ReferenceUpload/iterations:3/manual_time", "BM_AesIgeBaseline"},
         {"BM_ReferenceDownload/iterations:3/manual_time", "BM_AesIgeBaseline"},
         {"BM_BotUpdatesOverWire/iterations:3/manual_time", "BM_BotUpdatesInProcess/iterations:3/manual_time"}});
}
