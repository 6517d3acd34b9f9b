// webdav_get_vs_stream: the same 64 MiB file read whole through the WebDAV share (/webdav/Film/<name>) and
// through the stream route (/<id>?chid=) of one qv-stream-harness, in turn, in the same run, on the
// simulated Telegram with its latency model (--rtt-ms, --cap-kib). Before each timed read a second file of
// the same size is read, so the streamer's block cache (64 MiB) no longer holds the first one: every timed
// read comes from Telegram. Each figure is the median of its rounds; the printed ratio is the share's
// throughput over the stream route's (target: at least 0.9).

#include "bench/exports/webdav_get_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/harness_client.h"

namespace qv::bench {

namespace {

constexpr std::size_t kFileSize = 64u << 20;

double median_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// Lets loopback clients read the share without a password (the harness offers it with the defaults).
void open_share_to_loopback(const fs::path& data_root)
{
    const auto file = data_root / "config.json";
    std::ifstream in(file);
    auto config = nlohmann::json::parse(in);
    config["WEBDAV_REQUIRE_AUTH"] = false;
    std::ofstream(file) << config.dump(2) << "\n";
}

double seconds_to_read(Connection& connection, const std::string& target)
{
    const auto start = std::chrono::steady_clock::now();
    const auto length = connection.get(target, "");
    if (length != kFileSize)
        throw std::runtime_error(target + ": " + std::to_string(length) + " bytes");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int webdav_get_vs_stream(const fs::path& dir, int rounds)
{
    const auto work = dir / "webdav_get";
    fs::remove_all(work);
    fs::create_directories(work / "in");
    const auto file = work / "in" / "film.mkv";
    const auto other = work / "in" / "other.mkv";
    write_random_file(file, kFileSize);
    write_random_file(other, kFileSize);
    Harness harness(work, fs::path(file.string() + "=/Film"),
                    {"--post", other.string() + "=/Film", "--webdav", "Film=/Film", "--rtt-ms", "20", "--cap-kib", "65536"});
    open_share_to_loopback(work / "data");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // the share reads its settings every 2 s
    Connection connection(harness.server.port);
    const std::string dav = "/webdav/Film/film.mkv";
    const std::string evict = "/webdav/Film/other.mkv";
    // Both once first: the file's properties and the bots' connections are warm for either route.
    (void)seconds_to_read(connection, harness.server.target);
    (void)seconds_to_read(connection, dav);
    std::vector<double> stream, share;
    for (int round = 0; round < rounds; ++round) {
        (void)seconds_to_read(connection, evict);
        stream.push_back(seconds_to_read(connection, harness.server.target));
        (void)seconds_to_read(connection, evict);
        share.push_back(seconds_to_read(connection, dav));
    }
    const double mib = static_cast<double>(kFileSize) / (1u << 20);
    std::printf("webdav_get_vs_stream stream route: p50 %.3f s (%.1f MiB/s)\n", median_of(stream), mib / median_of(stream));
    std::printf("webdav_get_vs_stream webdav: p50 %.3f s (%.1f MiB/s)\n", median_of(share), mib / median_of(share));
    std::printf("webdav_get_vs_stream throughput webdav / stream route = %.2f (target >= 0.9, %d rounds)\n",
                median_of(stream) / median_of(share), rounds);
    return 0;
}

} // namespace qv::bench
