#pragma once

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "mtproto/net/crypto.h"

namespace qv::bench {

/// The same-run baseline of the transfer benchmarks: AES-256-IGE over `size` bytes, both ways,
/// which is the least work an encrypted transfer of those bytes does.
inline void aes_ige_round_trips(benchmark::State& state, std::size_t size)
{
    const std::string key = qv::mtproto::net::random_bytes(32), iv = qv::mtproto::net::random_bytes(32);
    std::string data(size, 'x');
    for (auto _ : state) {
        qv::mtproto::net::aes_ige_encrypt(key, iv, data.data(), data.data(), data.size());
        qv::mtproto::net::aes_ige_decrypt(key, iv, data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    }
}

} // namespace qv::bench
