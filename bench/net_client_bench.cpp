// The network backend moving 100 MiB up and down through `qv-tgsim serve` on loopback. The ratios printed
// at the end compare each transfer with AES-256-IGE over the same bytes in this process, measured in the
// same run (every byte crosses IGE twice: encrypted on one side, decrypted on the other); the target is a
// ratio of at most 1.5, so the client is never what limits a transfer.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "bench/aes_ige_baseline.h"
#include "bench/bench_dir.h"
#include "bench/ratio_reporter.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/net_client.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "support/interop.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t kFileSize = 100u << 20;
constexpr int kApiId = 4242;
constexpr const char* kApiHash = "0123456789abcdef0123456789abcdef";
constexpr const char* kPhone = "+390000000001";

/// A store with one user and a channel, `qv-tgsim serve` on it, and a NetClient signed in there.
struct Bed
{
    Bed()
    {
        const fs::path& dir = qv::bench::bench_dir("qv_net_client_bench");
        store = dir / "store";
        {
            auto opened = mtproto::sim::Store::open(store, true);
            mtproto::sim::ServerOptions options;
            options.flood.enabled = false;
            mtproto::sim::Server server(std::move(opened).value(), options);
            auto& admin = server.admin();
            (void)admin.add_app(kApiId, kApiHash, "bench");
            mtproto::sim::UserSpec user;
            user.phone = kPhone;
            user.first_name = "Bench";
            (void)admin.add_user(user).value();
            mtproto::sim::ChannelSpec channel_spec;
            channel_spec.owner = kPhone;
            channel_spec.title = "Bench";
            channel = mtproto::marked_channel(admin.add_channel(channel_spec).value());
            // Telegram lists no dialog without a message, and the client finds the channel by its dialog.
            (void)admin.post_text(std::to_string(channel), "bench", kPhone).value();
        }
        serve = std::make_unique<qv::test::BackgroundProgram>(
            std::vector<std::string>{
                QV_TGSIM_EXE, "--store", store.string(), "--json", "serve", "--port", "0"},
            dir / "serve");
        const std::string line = serve->first_line(std::chrono::seconds(30));
        if (line.empty())
            throw std::runtime_error("qv-tgsim serve printed no table: " + serve->errors());
        const json table = json::parse(line);
        qv::mtproto::net::NetConfig config;
        auto addresses = qv::mtproto::net::parse_dc_addresses(
            table["settings"]["QUIVERLY_MTPROTO_DC_ADDRESSES"].get<std::string>());
        config.addresses = addresses.value();
        const std::string pem = table["server_key"]["pem"].get<std::string>();
        config.server_keys = qv::mtproto::net::parse_rsa_public_keys(pem).value();
        factory = qv::mtproto::net::make_net_factory(std::move(config), qv::system_clock());
        mtproto::ClientOptions options;
        options.api_id = kApiId;
        options.api_hash = kApiHash;
        options.device.device_model = "bench";
        options.request_timeout = std::chrono::seconds(60);
        client = factory->user_client(ioc.get_executor(), "", options);
        run(client->connect());
        const auto code_sent = run(client->send_code(kPhone));
        std::string code;
        {
            auto opened = mtproto::sim::Store::open(store, false);
            mtproto::sim::Server server(std::move(opened).value(), mtproto::sim::ServerOptions{});
            code = server.admin().last_code(kPhone).value().code;
        }
        (void)run(client->sign_in(kPhone, code, code_sent.phone_code_hash));
        source = std::make_shared<const mtproto::Bytes>(kFileSize, std::uint8_t{0x5a});
    }

    ~Bed()
    {
        if (client)
            run(client->disconnect());
        client.reset();
        if (serve)
            (void)serve->stop();
    }

    template <class T> T run(mtproto::Task<T> task)
    {
        auto done = asio::co_spawn(ioc, std::move(task), asio::use_future);
        ioc.restart();
        // The session's reader and pings keep the loop busy: run it until the task is done.
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            ioc.run_for(std::chrono::milliseconds(5));
        return done.get();
    }

    fs::path store;
    mtproto::PeerId channel = 0;
    std::unique_ptr<qv::test::BackgroundProgram> serve;
    asio::io_context ioc;
    std::shared_ptr<mtproto::ClientFactory> factory;
    std::shared_ptr<mtproto::Client> client;
    std::shared_ptr<const mtproto::Bytes> source;
    std::optional<mtproto::Message> sent;
};

Bed& bed()
{
    static Bed instance;
    return instance;
}

void per_file(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_AesIgeBaseline(benchmark::State& state)
{
    qv::bench::aes_ige_round_trips(state, kFileSize);
    per_file(state);
}

// A failure is reported as the run's error, so that the bed (and its server) still ends in order.
template <class F> void guarded(benchmark::State& state, F body)
{
    try {
        body();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_NetClientUpload(benchmark::State& state)
{
    guarded(state, [&] {
        auto& b = bed();
        for (auto _ : state) {
            mtproto::UploadSource upload;
            upload.memory = b.source;
            upload.file_name = "bench.bin";
            mtproto::SendFileOptions options;
            options.upload.parallel_parts = 4;
            b.sent = b.run(b.client->send_file(b.channel, upload, options));
        }
        per_file(state);
    });
}

void BM_NetClientDownload(benchmark::State& state)
{
    guarded(state, [&] {
        auto& b = bed();
        if (!b.sent) {
            state.SkipWithError("nothing was uploaded");
            return;
        }
        for (auto _ : state) {
            mtproto::Bytes out;
            const auto size = b.run(b.client->download_media(b.sent->media, &out, {}));
            if (size != static_cast<std::int64_t>(kFileSize) || out != *b.source)
                state.SkipWithError("the download differs from the upload");
            benchmark::DoNotOptimize(out.data());
        }
        per_file(state);
    });
}

BENCHMARK(BM_AesIgeBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetClientUpload)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetClientDownload)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return qv::bench::run_with_ratios(
        argc,
        argv,
        {"BM_NetClientUpload/iterations:2/real_time", "BM_NetClientDownload/iterations:2/real_time"},
        {"BM_AesIgeBaseline"});
}
