// The protocol engine's crypto on one core: AES-256-IGE alone, and a whole 1 MiB message encrypted and
// decrypted (checks included) in each direction, as a file part up and a file part down. The ratios printed
// at the end compare them with baselines of the same run: a plain copy and AES-256-CTR (the obfuscation
// cipher, whose blocks run in parallel where IGE must chain them).
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/message_crypto.h"

namespace {

using namespace qv::mtproto::net;

constexpr std::size_t kMiB = 1 << 20;

void per_mib(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}

void BM_CopyBaseline(benchmark::State& state)
{
    const std::string source(kMiB, 'x');
    std::string target(kMiB, '\0');
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kMiB);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    per_mib(state);
}

void BM_AesCtrBaseline(benchmark::State& state)
{
    AesCtr ctr(random_bytes(32), random_bytes(16));
    std::string data(kMiB, 'x');
    for (auto _ : state) {
        ctr.apply(data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    }
    per_mib(state);
}

void BM_AesIgeEncrypt(benchmark::State& state)
{
    const std::string key = random_bytes(32), iv = random_bytes(32);
    std::string data(kMiB, 'x');
    for (auto _ : state) {
        aes_ige_encrypt(key, iv, data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    }
    per_mib(state);
}

void BM_AesIgeDecrypt(benchmark::State& state)
{
    const std::string key = random_bytes(32), iv = random_bytes(32);
    std::string data(kMiB, 'x');
    for (auto _ : state) {
        aes_ige_decrypt(key, iv, data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    }
    per_mib(state);
}

/// One 1 MiB message sealed by one side and opened, with every receive check, by the other.
void message_round(benchmark::State& state, Sender sender)
{
    const AuthKey key = AuthKey::from_bytes(Secret(random_bytes(256))).value();
    const std::string body = random_bytes(kMiB);
    const MessageHeader header{
        1, 2, (std::int64_t{1700000000} << 32) | (sender == Sender::client ? 4 : 1), 1};
    for (auto _ : state) {
        const std::string packet = encrypt_message(key, sender, header, body);
        auto read = decrypt_message(key, sender, packet);
        if (!read.ok())
            state.SkipWithError(read.error().message.c_str());
        benchmark::DoNotOptimize(read);
    }
    per_mib(state);
}

void BM_MessageClientToServer(benchmark::State& state)
{
    message_round(state, Sender::client);
}

void BM_MessageServerToClient(benchmark::State& state)
{
    message_round(state, Sender::server);
}

BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AesCtrBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AesIgeEncrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AesIgeDecrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageClientToServer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageServerToClient)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return qv::bench::run_with_ratios(
        argc,
        argv,
        {"BM_AesIgeEncrypt", "BM_AesIgeDecrypt", "BM_MessageClientToServer", "BM_MessageServerToClient"},
        {"BM_CopyBaseline", "BM_AesCtrBaseline"});
}
