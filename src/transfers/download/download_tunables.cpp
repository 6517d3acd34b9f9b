#include "transfers/download/download_tunables.h"

#include <algorithm>
#include <optional>

#include "base/env.h"

namespace qv::transfers {

namespace {

constexpr const char* kNames[] = {
    "QUIVERLY_DOWNLOAD_BLOCK_SIZE",
    "QUIVERLY_DOWNLOAD_CHUNK_WORKERS",
    "QUIVERLY_DOWNLOAD_MAX_CONCURRENCY",
    "QUIVERLY_DOWNLOAD_FIRST_BYTE_TIMEOUT",
    "QUIVERLY_DOWNLOAD_STALL_TIMEOUT",
    "QUIVERLY_DOWNLOAD_BOT_RESERVATION_GRACE_SECONDS",
    "QUIVERLY_DOWNLOAD_BOT_RESERVATION_RETRY_SECONDS",
    "QUIVERLY_DOWNLOAD_TRANSIENT_RETRIES",
    "QUIVERLY_DOWNLOAD_TRANSIENT_RETRY_BASE_SECONDS",
};

std::optional<std::string> lookup(const std::map<std::string, std::string>& env, const char* name)
{
    const auto it = env.find(name);
    if (it == env.end())
        return std::nullopt;
    return it->second;
}

} // namespace

std::int64_t legal_getfile_limit(std::int64_t requested)
{
    const auto held = std::clamp(requested, MIN_GETFILE_ALIGNMENT, MAX_GETFILE_LIMIT);
    std::int64_t size = MIN_GETFILE_ALIGNMENT;
    while (size * 2 <= held)
        size *= 2;
    return size;
}

DownloadTunables DownloadTunables::from_env(const std::map<std::string, std::string>& env)
{
    DownloadTunables t;
    const auto text = [&](const char* name) {
        return lookup(env, name).value_or("");
    };
    t.block_size = legal_getfile_limit(parse_int_clamped(text(kNames[0]), 1048576, 65536, 1048576));
    // The older name counts only while the new one is not set at all (an empty value is set).
    const auto workers = lookup(env, kNames[1]);
    const auto workers_text = workers ? *workers : text(kNames[2]);
    t.max_concurrency = static_cast<int>(parse_int_clamped(workers_text, 6, 1, 12));
    t.first_byte_timeout = parse_double_clamped(text(kNames[3]), 30, 10, 1e9);
    t.stall_timeout = parse_double_clamped(text(kNames[4]), 120, 30, 1e9);
    t.bot_reservation_grace_seconds = parse_double_clamped(text(kNames[5]), 2.0, 0, 5);
    t.bot_reservation_retry_seconds = parse_double_clamped(text(kNames[6]), 0.15, 0.05, 0.5);
    t.transient_retries = static_cast<int>(parse_int_clamped(text(kNames[7]), 2, 0, 5));
    t.transient_retry_base_seconds = parse_double_clamped(text(kNames[8]), 0.75, 0.1, 10);
    return t;
}

const DownloadTunables& DownloadTunables::current()
{
    static const DownloadTunables kCurrent = [] {
        std::map<std::string, std::string> env;
        for (const auto* name : kNames)
            if (auto value = env_text(name))
                env.emplace(name, std::move(*value));
        return from_env(env);
    }();
    return kCurrent;
}

} // namespace qv::transfers
