// The protocol engine's crypto on one core: AES-256-IGE alone, and a whole 1 MiB message encrypted and
// decrypted (checks included) in each direction, as a file part up and a file part down. Baselines measured
// in the same run: a plain copy and AES-256-CTR (the obfuscation cipher, which runs in parallel blocks).
#include <chrono>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "mtproto/net/crypto.h"
#include "mtproto/net/message_crypto.h"

namespace {

using namespace qv::mtproto::net;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;

template <class F> double seconds_per_round(F&& body)
{
    int rounds = 0;
    const auto start = Clock::now();
    auto elapsed = Clock::duration::zero();
    while (elapsed < std::chrono::milliseconds(200)) {
        body();
        ++rounds;
        elapsed = Clock::now() - start;
    }
    return std::chrono::duration<double>(elapsed).count() / rounds;
}

// Baselines are measured right after each benchmark, so a busy machine slows both alike.
double copy_seconds()
{
    const std::string source(kMiB, 'x');
    std::string target(kMiB, '\0');
    return seconds_per_round([&] {
        std::memcpy(target.data(), source.data(), kMiB);
        benchmark::DoNotOptimize(target.data());
    });
}

double ctr_seconds()
{
    AesCtr ctr(random_bytes(32), random_bytes(16));
    std::string data(kMiB, 'x');
    return seconds_per_round([&] {
        ctr.apply(data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    });
}

template <class F> void timed(benchmark::State& state, std::size_t bytes, F&& body)
{
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        body();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double per_round = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["x_copy_time"] = per_round / (copy_seconds() * static_cast<double>(bytes) / kMiB);
    state.counters["x_ctr_time"] = per_round / (ctr_seconds() * static_cast<double>(bytes) / kMiB);
}

void BM_copy_1MiB(benchmark::State& state)
{
    const std::string source(kMiB, 'x');
    std::string target(kMiB, '\0');
    timed(state, kMiB, [&] {
        std::memcpy(target.data(), source.data(), kMiB);
        benchmark::DoNotOptimize(target.data());
    });
}

void BM_aes256_ctr_1MiB(benchmark::State& state)
{
    AesCtr ctr(random_bytes(32), random_bytes(16));
    std::string data(kMiB, 'x');
    timed(state, kMiB, [&] {
        ctr.apply(data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    });
}

void BM_aes256_ige_encrypt_1MiB(benchmark::State& state)
{
    const std::string key = random_bytes(32), iv = random_bytes(32);
    std::string data(kMiB, 'x');
    timed(state, kMiB, [&] {
        aes_ige_encrypt(key, iv, data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    });
}

void BM_aes256_ige_decrypt_1MiB(benchmark::State& state)
{
    const std::string key = random_bytes(32), iv = random_bytes(32);
    std::string data(kMiB, 'x');
    timed(state, kMiB, [&] {
        aes_ige_decrypt(key, iv, data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    });
}

/// One 1 MiB message sealed by one side and opened, with every receive check, by the other.
void message_round(benchmark::State& state, Sender sender)
{
    const AuthKey key = AuthKey::from_bytes(Secret(random_bytes(256))).value();
    const std::string body = random_bytes(kMiB);
    const MessageHeader header{
        1, 2, (std::int64_t{1700000000} << 32) | (sender == Sender::client ? 4 : 1), 1};
    timed(state, kMiB, [&] {
        const std::string packet = encrypt_message(key, sender, header, body);
        auto read = decrypt_message(key, sender, packet);
        if (!read.ok())
            state.SkipWithError(read.error().message.c_str());
        benchmark::DoNotOptimize(read);
    });
}

void BM_message_client_to_server_1MiB(benchmark::State& state)
{
    message_round(state, Sender::client);
}

void BM_message_server_to_client_1MiB(benchmark::State& state)
{
    message_round(state, Sender::server);
}

} // namespace

BENCHMARK(BM_copy_1MiB)->UseManualTime();
BENCHMARK(BM_aes256_ctr_1MiB)->UseManualTime();
BENCHMARK(BM_aes256_ige_encrypt_1MiB)->UseManualTime();
BENCHMARK(BM_aes256_ige_decrypt_1MiB)->UseManualTime();
BENCHMARK(BM_message_client_to_server_1MiB)->UseManualTime();
BENCHMARK(BM_message_server_to_client_1MiB)->UseManualTime();
