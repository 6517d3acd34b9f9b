// The reference client (the npm package `telegram`) uploading and downloading a 16 MiB file through
// `qv-tgsim serve` on loopback: the baseline the network backend's own transfer figures are read against.
// The ratios printed at the end compare each transfer's time with AES-256-IGE over the same bytes in this
// process, measured in the same run (every byte crosses IGE twice on the wire: once per side).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/aes_ige_baseline.h"
#include "bench/bench_dir.h"
#include "bench/ratio_reporter.h"
#include "mtproto/net/crypto.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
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
    Bed()
    {
        const fs::path& dir = qv::bench::bench_dir("qv_sim_wire_bench");
        store = dir / "store";
        {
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
        const std::string block = qv::mtproto::net::random_bytes(1 << 20);
        for (std::size_t i = 0; i < kFileSize; i += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out.close();
        serve = std::make_unique<qv::test::BackgroundProgram>(
            std::vector<std::string>{
                QV_TGSIM_EXE, "--store", store.string(), "--json", "serve", "--port", "0"},
            dir / "serve");
        const json table = json::parse(serve->first_line(std::chrono::seconds(30)), nullptr, false);
        if (!table.is_object())
            throw std::runtime_error("qv-tgsim serve did not start: " + serve->errors());
        for (const auto& dc : table["dcs"])
            ports += (ports.empty() ? "" : ",") + std::to_string(dc["port"].get<int>());
    }

    /// One upload and one download by the reference client: its seconds for each.
    std::pair<double, double> transfer()
    {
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
        const auto start = run.output.rfind("\n{");
        const json got =
            json::parse(run.output.substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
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

/// One direction of the reference client's transfers (upload when `up`), timed by the client itself.
void reference_transfer(benchmark::State& state, bool up)
{
    if (const std::string why = qv::test::reference_client_missing(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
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

BENCHMARK(BM_AesIgeBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceUpload)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceDownload)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return qv::bench::run_with_ratios(
        argc,
        argv,
        {"BM_ReferenceUpload/iterations:3/manual_time", "BM_ReferenceDownload/iterations:3/manual_time"},
        {"BM_AesIgeBaseline"});
}
