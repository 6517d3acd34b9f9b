// fuse_dd: a sequential `dd bs=1M` of a 64 MiB file through the FUSE mount against the WebDAV GET of the
// same file, in turn, in the same run, over one qv-stream-harness on the simulated Telegram with its latency
// model. The mount is made by start_configured_fuse_process with qvctl as the mount program. Before each
// timed read a second file of the same size is read the same way and the file's pages are dropped, so no
// cache (the kernel's, the mount's 32 MiB of blocks, the streamer's) still holds it. Each figure is the
// median of its rounds; the printed ratio is the mount's throughput over the share's (target: at least 0.8).

#include "bench/exports/fuse_dd_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/process_runner.h"
#include "bench/harness_client.h"
#include "exports/fuse/fuse_launch.h"

namespace qv::bench {

namespace {

constexpr std::size_t kFileSize = 64u << 20;

double median_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

nlohmann::json read_config(const fs::path& file)
{
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

/// The kernel forgets the file's pages, so the next read asks the mount again.
void drop_pages(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("open " + file.string());
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

double seconds_to_dd(const fs::path& file)
{
    drop_pages(file);
    const auto start = std::chrono::steady_clock::now();
    const auto run = run_program_capture({"dd", "if=" + file.string(), "of=/dev/null", "bs=1M"},
                                         std::chrono::minutes(5), 4096);
    if (!run.ok() || run->exit_code != 0)
        throw std::runtime_error("dd " + file.string() + ": " + (run.ok() ? run->err : run.error().message));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double seconds_to_get(Connection& connection, const std::string& target)
{
    const auto start = std::chrono::steady_clock::now();
    if (connection.get(target, "") != kFileSize)
        throw std::runtime_error(target + ": short read");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int fuse_dd(const fs::path& dir, int rounds)
{
    if (::access("/dev/fuse", F_OK) != 0) {
        std::printf("fuse_dd skipped: /dev/fuse is missing\n");
        return 0;
    }
    const auto work = dir / "fuse_dd";
    fs::remove_all(work);
    fs::create_directories(work / "in");
    const auto file = work / "in" / "film.mkv";
    const auto other = work / "in" / "other.mkv";
    write_random_file(file, kFileSize);
    write_random_file(other, kFileSize);
    Harness harness(work, fs::path(file.string() + "=/Film"),
                    {"--post", other.string() + "=/Film", "--webdav", "Film=/Film", "--rtt-ms", "20", "--cap-kib", "65536"});
    const auto data = work / "data";
    {
        auto config = read_config(data / "config.json");
        config["WEBDAV_REQUIRE_AUTH"] = false; // loopback clients read the share without a password
        std::ofstream(data / "config.json") << config.dump(2) << "\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // the share reads its settings every 2 s

    const auto mount_point = work / "mnt";
    exports::fuse::FuseContext context;
    context.data_root = data;
    context.db_path = data / "database.db";
    context.executable = QV_QVCTL_EXE;
    context.stop_rclone = [] { return exports::OkMessage{true, {}}; };
    context.settings = [&] {
        auto config = read_config(data / "config.json");
        config["FUSE_MOUNTPOINT"] = mount_point.string();
        config["FUSE_INTERNAL_HTTP_BASE_URL"] = "http://127.0.0.1:" + std::to_string(harness.server.port);
        config["FUSE_PREFETCH_CACHE_BYTES"] = 32 << 20;
        return config;
    };
    const auto started = exports::fuse::start_configured_fuse_process(context);
    if (!started.ok)
        throw std::runtime_error(started.message);
    struct Unmount
    {
        const exports::fuse::FuseContext& context;
        ~Unmount() { (void)exports::fuse::stop_configured_fuse_process(context); }
    } unmount{context};

    Connection connection(harness.server.port);
    const std::string dav = "/webdav/Film/film.mkv";
    const std::string dav_other = "/webdav/Film/other.mkv";
    const auto mounted = mount_point / "Film" / "film.mkv";
    const auto mounted_other = mount_point / "Film" / "other.mkv";
    // Both once first: the file's properties and the bots' connections are warm for either path.
    (void)seconds_to_get(connection, dav);
    (void)seconds_to_dd(mounted);
    std::vector<double> share, mount;
    for (int round = 0; round < rounds; ++round) {
        (void)seconds_to_get(connection, dav_other);
        share.push_back(seconds_to_get(connection, dav));
        (void)seconds_to_dd(mounted_other);
        mount.push_back(seconds_to_dd(mounted));
    }
    const double mib = static_cast<double>(kFileSize) / (1u << 20);
    std::printf("fuse_dd webdav GET: p50 %.3f s (%.1f MiB/s)\n", median_of(share), mib / median_of(share));
    std::printf("fuse_dd dd through the mount: p50 %.3f s (%.1f MiB/s)\n", median_of(mount), mib / median_of(mount));
    std::printf("fuse_dd throughput mount / webdav GET = %.2f (target >= 0.8, %d rounds)\n",
                median_of(share) / median_of(mount), rounds);
    return 0;
}

} // namespace qv::bench
