#include "transfers/upload/upload_tunables.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <variant>

#include "base/env.h"
#include "mtproto/types.h"

namespace qv::transfers::upload {

namespace {

using Member = std::variant<bool UploadTunables::*, std::int64_t UploadTunables::*>;

struct Entry
{
    const char* name;
    Member member;
};

// The variables in the order of the tunables' table.
const std::vector<Entry>& entries()
{
    using T = UploadTunables;
    static const std::vector<Entry> kEntries{
        {"QUIVERLY_UPLOAD_DEBUG", &T::debug},
        {"QUIVERLY_UPLOAD_PROGRESS_FPS", &T::progress_fps},
        {"QUIVERLY_UPLOAD_SHA256_BACKGROUND", &T::sha256_background},
        {"QUIVERLY_UPLOAD_SHA256_LOG_SLOW_SEC", &T::sha256_log_slow_sec},
        {"QUIVERLY_UPLOAD_WORKERS", &T::workers},
        {"QUIVERLY_UPLOAD_SCANNER_QUEUE_LIMIT", &T::scanner_queue_limit},
        {"SENDKIT_PARALLEL_UPLOAD_BLOCKS", &T::client_part_blocks},
        {"QUIVERLY_UPLOAD_PREFETCH", &T::prefetch},
        {"QUIVERLY_UPLOAD_DC_RACING", &T::dc_racing},
        {"QUIVERLY_UPLOAD_BOT_LANE", &T::bot_lane},
        {"QUIVERLY_UPLOAD_BOT_MAX_PARALLEL", &T::bot_max_parallel},
        {"QUIVERLY_UPLOAD_BOT_START_PARALLEL", &T::bot_start_parallel},
        {"QUIVERLY_UPLOAD_BOT_SUCCESS_STEP", &T::bot_success_step},
        {"QUIVERLY_UPLOAD_BOT_FAILURE_STEP", &T::bot_failure_step},
        {"QUIVERLY_UPLOAD_BOT_COOLDOWN", &T::bot_cooldown},
        {"QUIVERLY_UPLOAD_BOT_DISCOVERY", &T::bot_discovery},
        {"QUIVERLY_UPLOAD_BOT_POOL_LIMIT", &T::bot_pool_limit},
        {"QUIVERLY_UPLOAD_BOT_SETUP_WAIT", &T::bot_setup_wait},
        {"QUIVERLY_UPLOAD_BOT_START_TIMEOUT", &T::bot_start_timeout},
        {"QUIVERLY_UPLOAD_BOT_START_CONCURRENCY", &T::bot_start_concurrency},
        {"QUIVERLY_UPLOAD_BOT_RECORDS_REFRESH_SEC", &T::bot_records_refresh_sec},
        {"QUIVERLY_UPLOAD_BOT_LANE_RETRY_SEC", &T::bot_lane_retry_sec},
        {"QUIVERLY_UPLOAD_BOT_LEASE_TTL", &T::bot_lease_ttl},
        {"QUIVERLY_UPLOAD_BOT_SPEED_WINDOW", &T::bot_speed_window},
        {"QUIVERLY_UPLOAD_BOT_PART_BLOCKS", &T::bot_part_blocks},
        {"QUIVERLY_UPLOAD_ADAPTIVE", &T::adaptive},
        {"QUIVERLY_UPLOAD_BENCH_BYTES_MIB", &T::bench_bytes_mib},
        {"QUIVERLY_UPLOAD_REMOTE_READ_SLOW_MIBS", &T::remote_read_slow_mibs},
        {"QUIVERLY_UPLOAD_IO_PRESSURE_HIGH", &T::io_pressure_high},
        {"QUIVERLY_UPLOAD_BOT_MIN_SPEED_MIBS", &T::bot_min_speed_mibs},
        {"QUIVERLY_UPLOAD_BOT_FAST_SPEED_MIBS", &T::bot_fast_speed_mibs},
        {"QUIVERLY_UPLOAD_BOT_FLOOD_EXTRA_COOLDOWN", &T::bot_flood_extra_cooldown},
        {"QUIVERLY_UPLOAD_BOT_FILE_SAFE_MARGIN_MIB", &T::bot_file_safe_margin_mib},
        {"QUIVERLY_UPLOAD_BOT_FILE_MAX_MIB", &T::bot_file_max_mib},
        {"QUIVERLY_UPLOAD_BOT_DEFAULT_PARALLEL", &T::bot_default_parallel},
        {"QUIVERLY_UPLOAD_CHANNEL_MESSAGES_PER_MINUTE", &T::channel_messages_per_minute},
        {"QUIVERLY_UPLOAD_GLOBAL_RATE_LIMIT", &T::global_rate_limit},
        {"QUIVERLY_UPLOAD_CHANNEL_RATE_WINDOW", &T::channel_rate_window},
        {"QUIVERLY_UPLOAD_FILE_RETRIES", &T::file_retries},
        {"QUIVERLY_UPLOAD_QUEUE_FILE_RETRIES", &T::queue_file_retries},
        {"QUIVERLY_UPLOAD_RETRY_SLEEP", &T::retry_sleep},
        {"QUIVERLY_UPLOAD_RETRY_FLOOD_SLEEP", &T::retry_flood_sleep},
        {"QUIVERLY_CLOCK_SKEW_WARN_SECONDS", &T::clock_skew_warn_seconds},
        {"QUIVERLY_UPLOAD_SPLIT_MARGIN_MIB", &T::split_margin_mib},
        {"QUIVERLY_UPLOAD_STALL_TIMEOUT", &T::stall_timeout},
        {"QUIVERLY_UPLOAD_FINALIZE_TIMEOUT", &T::finalize_timeout},
    };
    return kEntries;
}

std::string trimmed_lower(std::string_view text)
{
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && blank(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    return out;
}

class Reader
{
public:
    explicit Reader(const std::map<std::string, std::string>& env)
        : m_env(env)
    {}

    [[nodiscard]] std::optional<std::int64_t> parsed(const char* name) const
    {
        const auto it = m_env.find(name);
        return it == m_env.end() ? std::nullopt : parse_tunable_int(it->second);
    }

    [[nodiscard]] std::int64_t integer(const char* name, std::int64_t fallback, std::int64_t min, std::int64_t max) const
    {
        return std::clamp(parsed(name).value_or(fallback), min, max);
    }

    [[nodiscard]] bool on_off(const char* name, bool fallback) const
    {
        const auto it = m_env.find(name);
        if (it == m_env.end())
            return fallback;
        const std::string text = trimmed_lower(it->second);
        if (!fallback)
            return text == "1" || text == "on" || text == "yes" || text == "true";
        return !(text == "0" || text == "no" || text == "off" || text == "false");
    }

private:
    const std::map<std::string, std::string>& m_env;
};

} // namespace

std::optional<std::int64_t> parse_tunable_int(std::string_view text)
{
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text == "-")
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

const std::vector<std::string>& upload_tunable_names()
{
    static const std::vector<std::string> kNames = [] {
        std::vector<std::string> names;
        for (const auto& e : entries())
            names.emplace_back(e.name);
        return names;
    }();
    return kNames;
}

std::int64_t UploadTunables::bot_file_max() const
{
    return std::min(bot_file_max_mib * kMiB, kFreeFileLimit - 1);
}

UploadTunables UploadTunables::from_env(const std::map<std::string, std::string>& env)
{
    const Reader r(env);
    UploadTunables t;
    t.debug = r.on_off("QUIVERLY_UPLOAD_DEBUG", false);
    t.progress_fps = r.integer("QUIVERLY_UPLOAD_PROGRESS_FPS", 5, 1, 20);
    t.sha256_background = r.on_off("QUIVERLY_UPLOAD_SHA256_BACKGROUND", true);
    t.sha256_log_slow_sec = r.integer("QUIVERLY_UPLOAD_SHA256_LOG_SLOW_SEC", 8, 1, 3600);
    t.workers = r.integer("QUIVERLY_UPLOAD_WORKERS", 4, 1, 8);
    t.scanner_queue_limit = r.integer("QUIVERLY_UPLOAD_SCANNER_QUEUE_LIMIT", 64, 8, 1000);
    // The client's own default part count, 3 when it has none.
    const int client_default = mtproto::UploadOptions{}.parallel_parts;
    t.client_part_blocks =
        r.integer("SENDKIT_PARALLEL_UPLOAD_BLOCKS", client_default > 0 ? client_default : 3, 1, 8);
    t.prefetch = r.on_off("QUIVERLY_UPLOAD_PREFETCH", false);
    t.dc_racing = r.on_off("QUIVERLY_UPLOAD_DC_RACING", false);
    t.bot_lane = r.on_off("QUIVERLY_UPLOAD_BOT_LANE", true);
    t.bot_max_parallel = r.integer("QUIVERLY_UPLOAD_BOT_MAX_PARALLEL", 10, 1, 10);
    t.bot_start_parallel = r.integer("QUIVERLY_UPLOAD_BOT_START_PARALLEL", 3, 1, 10);
    t.bot_success_step = r.integer("QUIVERLY_UPLOAD_BOT_SUCCESS_STEP", 6, 2, 50);
    t.bot_failure_step = r.integer("QUIVERLY_UPLOAD_BOT_FAILURE_STEP", 2, 1, 10);
    t.bot_cooldown = r.integer("QUIVERLY_UPLOAD_BOT_COOLDOWN", 45, 5, 600);
    t.bot_discovery = r.on_off("QUIVERLY_UPLOAD_BOT_DISCOVERY", true);
    t.bot_pool_limit = r.integer("QUIVERLY_UPLOAD_BOT_POOL_LIMIT", 0, 0, 256);
    t.bot_setup_wait = r.integer("QUIVERLY_UPLOAD_BOT_SETUP_WAIT", 20, 0, 300);
    t.bot_start_timeout = r.integer("QUIVERLY_UPLOAD_BOT_START_TIMEOUT", 25, 5, 180);
    t.bot_start_concurrency = r.integer("QUIVERLY_UPLOAD_BOT_START_CONCURRENCY", 4, 1, 10);
    t.bot_records_refresh_sec = r.integer("QUIVERLY_UPLOAD_BOT_RECORDS_REFRESH_SEC", 60, 10, 3600);
    t.bot_lane_retry_sec = r.integer("QUIVERLY_UPLOAD_BOT_LANE_RETRY_SEC", 45, 5, 600);
    t.bot_lease_ttl = r.integer("QUIVERLY_UPLOAD_BOT_LEASE_TTL", 7200, 600, 21600);
    t.bot_speed_window = r.integer("QUIVERLY_UPLOAD_BOT_SPEED_WINDOW", 8, 3, 30);
    t.bot_part_blocks =
        r.integer("QUIVERLY_UPLOAD_BOT_PART_BLOCKS", std::max<std::int64_t>(t.client_part_blocks, 4), 1, 8);
    t.adaptive = r.on_off("QUIVERLY_UPLOAD_ADAPTIVE", true);
    t.bench_bytes_mib = r.integer("QUIVERLY_UPLOAD_BENCH_BYTES_MIB", 32, 4, 256);
    t.remote_read_slow_mibs = r.integer("QUIVERLY_UPLOAD_REMOTE_READ_SLOW_MIBS", 90, 10, 600);
    t.io_pressure_high = r.integer("QUIVERLY_UPLOAD_IO_PRESSURE_HIGH", 20, 1, 100);
    t.bot_min_speed_mibs = r.integer("QUIVERLY_UPLOAD_BOT_MIN_SPEED_MIBS", 1, 0, 50);
    t.bot_fast_speed_mibs = r.integer("QUIVERLY_UPLOAD_BOT_FAST_SPEED_MIBS", 4, 1, 200);
    t.bot_flood_extra_cooldown = r.integer("QUIVERLY_UPLOAD_BOT_FLOOD_EXTRA_COOLDOWN", 5, 0, 120);
    t.bot_file_safe_margin_mib = r.integer("QUIVERLY_UPLOAD_BOT_FILE_SAFE_MARGIN_MIB", 16, 0, 256);
    const std::int64_t margin_default =
        std::max<std::int64_t>(268435456, kFreeFileLimit - t.bot_file_safe_margin_mib * kMiB) / kMiB;
    t.bot_file_max_mib = r.integer("QUIVERLY_UPLOAD_BOT_FILE_MAX_MIB", margin_default, 256, 2000);
    t.bot_default_parallel = r.integer("QUIVERLY_UPLOAD_BOT_DEFAULT_PARALLEL", 3, 1, 10);
    t.global_rate_limit = r.integer("QUIVERLY_UPLOAD_GLOBAL_RATE_LIMIT", 29, 1, 120);
    t.channel_messages_per_minute =
        r.integer("QUIVERLY_UPLOAD_CHANNEL_MESSAGES_PER_MINUTE", t.global_rate_limit, 1, 120);
    t.channel_rate_window = r.integer("QUIVERLY_UPLOAD_CHANNEL_RATE_WINDOW", 60, 10, 3600);
    t.file_retries = r.integer("QUIVERLY_UPLOAD_FILE_RETRIES", 5, 1, 10);
    t.queue_file_retries = r.integer("QUIVERLY_UPLOAD_QUEUE_FILE_RETRIES", 4, 1, 8);
    t.retry_sleep = r.integer("QUIVERLY_UPLOAD_RETRY_SLEEP", 5, 1, 120);
    t.retry_flood_sleep = r.integer("QUIVERLY_UPLOAD_RETRY_FLOOD_SLEEP", 60, 10, 300);
    t.clock_skew_warn_seconds = r.integer("QUIVERLY_CLOCK_SKEW_WARN_SECONDS", 120, 30, 3600);
    t.split_margin_mib = r.integer("QUIVERLY_UPLOAD_SPLIT_MARGIN_MIB", 256, 0, 1024);
    t.stall_timeout = r.integer("QUIVERLY_UPLOAD_STALL_TIMEOUT", 180, 60, 1800);
    t.finalize_timeout = r.integer("QUIVERLY_UPLOAD_FINALIZE_TIMEOUT", 120, 30, 900);
    return t;
}

const UploadTunables& UploadTunables::current()
{
    static const UploadTunables kCurrent = [] {
        std::map<std::string, std::string> env;
        for (const auto& name : upload_tunable_names())
            if (auto value = env_text(name.c_str()))
                env.emplace(name, std::move(*value));
        return from_env(env);
    }();
    return kCurrent;
}

std::chrono::milliseconds UploadTunables::lane_request_timeout(std::chrono::milliseconds base) const
{
    const std::chrono::milliseconds behind_watchdog = std::chrono::seconds(std::max<std::int64_t>(stall_timeout, 1) + 30);
    return std::max(base, behind_watchdog);
}

std::vector<TunableValue> UploadTunables::values() const
{
    std::vector<TunableValue> out;
    for (const auto& e : entries()) {
        TunableValue v;
        v.name = e.name;
        if (const auto* flag = std::get_if<bool UploadTunables::*>(&e.member)) {
            v.is_switch = true;
            v.value = this->**flag ? 1 : 0;
        } else {
            v.value = this->*std::get<std::int64_t UploadTunables::*>(e.member);
        }
        out.push_back(std::move(v));
    }
    return out;
}

} // namespace qv::transfers::upload
