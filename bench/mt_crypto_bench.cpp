// The protocol engine's crypto on one core: AES-256-IGE alone, one 1 MiB message sealed in place (a file
// part going up) and one opened in place with every receive check (a file part coming down), and the round
// trip of both in each direction. The ratios printed
// at the end (times, so below 1 is faster) compare them with baselines of the same run: a plain copy,
// AES-256-CTR (the obfuscation cipher, whose blocks run in parallel where IGE must chain them) and
// AES-256-CBC encryption through EVP, whose chain of one block after another is IGE's too: IGE at 1.25 of
// it or below runs at 0.8 of the practical ceiling of one core or above. The OpenSSL fallback of IGE is
// measured beside the path the processor takes.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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

void BM_AesCbcEncryptBaseline(benchmark::State& state)
{
    const std::string key = random_bytes(32), iv = random_bytes(16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string data(kMiB, 'x');
    for (auto _ : state) {
        int len = 0;
        auto* p = reinterpret_cast<unsigned char*>(data.data());
        EVP_EncryptUpdate(ctx, p, &len, p, static_cast<int>(data.size()));
        benchmark::DoNotOptimize(data.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    per_mib(state);
}

void BM_AesIgeEncryptEvp(benchmark::State& state)
{
    const std::string key = random_bytes(32), iv = random_bytes(32);
    std::string data(kMiB, 'x');
    for (auto _ : state) {
        aes_ige_encrypt_evp(key, iv, data.data(), data.data(), data.size());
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

/// One 1 MiB message sealed in place as the client sends a file part: its bytes copied in after the headroom,
/// then the key, the message key's SHA-256 and IGE.
void BM_MessageSeal(benchmark::State& state)
{
    const AuthKey key = AuthKey::from_bytes(Secret(random_bytes(256))).value();
    const std::string body = random_bytes(kMiB);
    const MessageHeader header{1, 2, (std::int64_t{1700000000} << 32) | 4, 1};
    std::string message;
    message.reserve(kMessageHeadroom + kMiB + 1024);
    for (auto _ : state) {
        message.resize(kMessageHeadroom);
        message.append(body);
        seal_message(key, Sender::client, header, message);
        benchmark::DoNotOptimize(message.data());
    }
    per_mib(state);
}

/// One 1 MiB message opened in place as the client reads a file part, every check included; the packet's
/// copy stands for the bytes the connection hands over.
void BM_MessageOpen(benchmark::State& state)
{
    const AuthKey key = AuthKey::from_bytes(Secret(random_bytes(256))).value();
    const MessageHeader header{1, 2, (std::int64_t{1700000000} << 32) | 1, 1};
    const std::string packet = encrypt_message(key, Sender::server, header, random_bytes(kMiB));
    for (auto _ : state) {
        auto read = decrypt_message_in_place(key, Sender::server, packet);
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
BENCHMARK(BM_AesCbcEncryptBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AesIgeEncryptEvp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AesIgeEncrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AesIgeDecrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageSeal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageClientToServer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageServerToClient)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return qv::bench::run_with_ratios(
        argc,
        argv,
        {"BM_AesIgeEncrypt",
         "BM_AesIgeDecrypt",
         "BM_AesIgeEncryptEvp",
         "BM_MessageSeal",
         "BM_MessageOpen",
         "BM_MessageClientToServer",
         "BM_MessageServerToClient"},
        {"BM_CopyBaseline", "BM_AesCtrBaseline", "BM_AesCbcEncryptBaseline"});
}
