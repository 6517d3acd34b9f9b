// propfind_100k: PROPFIND Depth 1 on one exported folder of 100 000 files and 50 three-part groups, read to
// the last byte by a loopback client, against `rclone serve webdav --read-only` over a local folder of
// 100 000 empty files answering the same request in the same run.
//   cold: a new share (empty listing cache) for each request: the rows are read and named again;
//   warm: the same share again: the cached listing is written out.
// rclone is asked once before its timed requests, so its own listing cache is warm. Each figure is the
// median of its rounds; the ratios to rclone's median are printed at the end (targets: cold <= 0.5,
// warm <= 0.2). Without rclone only our figures are printed.
// webdav_get_vs_stream (webdav_get_bench.cpp) and fuse_dd (fuse_dd_bench.cpp) run after it, or alone with --only.
//   qv_exports_bench [--rounds N] [--only propfind_100k|webdav_get_vs_stream|fuse_dd]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/blocking_runner.h"
#include "base/worker_pool.h"
#include "bench/bench_dir.h"
#include "bench/exports/fuse_dd_bench.h"
#include "bench/exports/webdav_get_bench.h"
#include "bench/harness_client.h"
#include "exports/webdav/webdav_handler.h"
#include "exports/webdav/webdav_routes.h"
#include "storage/index/fs_tree.h"
#include "storage/index/index_db.h"
#include "streaming/http/router.h"
#include "unit/streaming/http/server_fixture.h"

namespace {

namespace fs = std::filesystem;

// Numbered 0 to 99999. The folder served by rclone gets the same names, so both servers list the
// same 100 000 files.
constexpr int kFiles = 100000;
// Must divide kFiles evenly: build_index adds a group at every multiple of kFiles / kGroups =
// 2000, and a remainder would give more groups than this.
constexpr int kGroups = 50;
// The folder INSERT in build_index spells this id out again. The two must stay equal, or the file
// rows and the share's export would point to a folder that is not in the index.
constexpr const char* kFolder = "F000000001";
constexpr const char* kRequestBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";

// Works on a copy, so the caller's samples keep their order. An even count averages the middle
// two: {1, 2, 4, 9} gives 3. At least one value is required.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Zero-padded to six digits, so name order is number order: 42 gives episode_000042.mkv, 18
// characters, which fits the buffer.
std::string file_name(int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "episode_%06d.mkv", n);
    return name;
}

// Puts 100 000 single files and 150 part rows under one folder. Failed results become exceptions,
// which propfind_100k reports.
void build_index(const fs::path& db_path)
{
    const auto created = qv::storage::index::create_tables(db_path);
    if (!created.ok())
        throw std::runtime_error(created.error().message);
    // Opened without OPEN_CREATE, so the file must already exist from create_tables.
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    // One transaction for all the rows: SQLite commits once instead of once per insert, and an
    // exception before the commit rolls everything back.
    SQLite::Transaction tx(db);
    db.exec("INSERT INTO folders (id, name, path, parent_folders, type, status)"
            " VALUES ('F000000001', 'Film', '', '0000000000', 'folder', 'active')");
    SQLite::Statement insert(db,
                             "INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id, type,"
                             " ext, status, size_bytes) VALUES (?, '-1001', ?, ?, '2024-05-01 10:20:30', ?,"
                             " 'file', 'mkv', 'active', ?)");
    // Shared by files and parts, so each row has its own message id within the one channel: 1 to
    // 100150.
    int message = 1;
    const auto row = [&](const std::string& name, std::int64_t size) {
        // SQLite refuses new bindings on a statement that was stepped and not reset, so the reset
        // comes first. The five binds then replace all the values of the previous row.
        insert.reset();
        insert.bind(1, std::to_string(message++));
        insert.bind(2, static_cast<double>(size));
        insert.bind(3, name);
        insert.bind(4, kFolder);
        insert.bind(5, size);
        insert.exec();
    };
    for (int i = 0; i < kFiles; ++i) {
        row(file_name(i), 1000000 + i);
        // True for i = 0, 2000, ..., 98000, which is fifty times.
        if (i % (kFiles / kGroups) == 0) {
            char stem[32];
            // For i = 14000 the stem is movie_07.mkv, stored as movie_07.mkv.001 to
            // movie_07.mkv.003.
            std::snprintf(stem, sizeof stem, "movie_%02d.mkv", i / (kFiles / kGroups));
            for (int part = 1; part <= 3; ++part)
                row(std::string(stem) + ".00" + std::to_string(part), 2000000000);
        }
    }
    // Committed before the revision tracking is installed, which therefore starts on a filled
    // index.
    tx.commit();
    const auto tracked = qv::storage::index::install_fs_revision_tracking(db);
    if (!tracked.ok())
        throw std::runtime_error(tracked.error().message);
}

/// One PROPFIND over a new connection (Connection: close), read until the server closes it: the seconds
/// from the first byte sent to the last one received, and the bytes received.
std::pair<double, std::size_t> propfind(std::uint16_t port, const std::string& target)
{
    const int fd = qv::bench::connect_loopback(port);
    if (fd < 0)
        throw std::runtime_error("connect");
    const std::string body = kRequestBody;
    // Connection: close is what ends the receive loop below: on a connection kept open, recv would
    // go on waiting after the answer.
    const std::string request = "PROPFIND " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nDepth: 1\r\nContent-Type: application/xml\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // Started after the connect, so connection setup is not part of the figure.
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < request.size();) {
        // send may accept part of the request, so the loop resumes at `sent`. MSG_NOSIGNAL turns a
        // connection closed by the server into an error return instead of a SIGPIPE that would end
        // the process.
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("send");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::vector<char> buffer(1 << 20);
    std::string head;
    std::size_t received = 0;
    for (;;) {
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        // The status line may arrive in pieces: reads of 10 and 500 bytes add 10 and then 6 bytes
        // here. The rest of the answer is counted but not kept.
        if (head.size() < 16)
            head.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 16 - head.size()));
        received += static_cast<std::size_t>(n);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::close(fd);
    // 207 Multi-Status is the success answer to PROPFIND. Without this check a short error page
    // would be timed as a very fast listing.
    if (head.compare(0, 12, "HTTP/1.1 207") != 0)
        throw std::runtime_error("answer: " + head);
    return {seconds, received};
}

/// The share over the index, served by an HTTP server of its own on a loopback port.
struct Share
{
    // `runner` is kept as a pointer, so it must outlive the share.
    Share(qv::BlockingRunner& runner, const fs::path& db_path, const fs::path& root)
    {
        qv::exports::webdav::WebDavServices services;
        services.runner = &runner;
        services.config = [] {
            qv::exports::webdav::WebDavConfig config;
            config.enabled = true;
            config.require_auth = false; // local and open: the figures are the listing's, not PBKDF2's
            config.exports.push_back({"Film", kFolder, {}});
            return config;
        };
        // Captures a copy of the path, so the callback does not depend on the caller's object.
        services.db_path = [db_path] { return db_path; };
        services.data_root = root;
        share = std::make_shared<qv::exports::webdav::WebDavShare>(std::move(services));
        auto router = std::make_shared<qv::streaming::http::Router>();
        qv::exports::webdav::setup_webdav_routes(*router, share);
        server = std::make_unique<qv::streaming::http::ServerFixture>(router);
    }

    std::shared_ptr<qv::exports::webdav::WebDavShare> share;
    // Declared after `share` and so destroyed first: the server is gone before this struct lets go
    // of the share.
    std::unique_ptr<qv::streaming::http::ServerFixture> server;
};

bool have_rclone()
{
    // The shell exits with 0 when it finds the program, and its output is discarded.
    return std::system("command -v rclone >/dev/null 2>&1") == 0;
}

} // namespace

// Returns 0 when the figures were printed, even if a ratio misses its target, and 1 after an
// exception.
int propfind_100k(int rounds)
{
    try {
        const auto& dir = qv::bench::bench_dir("qv_exports_bench");
        const auto db_path = dir / "database.db";
        std::printf("building an index of %d files and %d three-part groups in one folder...\n", kFiles, kGroups);
        build_index(db_path);

        // The pool and its runner are declared outside the loop, so they outlive each round's
        // Share.
        qv::WorkerPool pool(4);
        qv::WorkerPoolRunner runner(pool);
        std::vector<double> cold, warm;
        std::size_t bytes = 0;
        for (int round = 0; round < rounds; ++round) {
            // Built anew in each round, which is what makes the first request cold.
            Share share(runner, db_path, dir);
            const auto [first, size] = propfind(share.server->port, "/webdav/Film/");
            cold.push_back(first);
            bytes = size;
            // Two warm requests per round: 7 rounds give 7 cold and 14 warm samples.
            for (int again = 0; again < 2; ++again)
                warm.push_back(propfind(share.server->port, "/webdav/Film/").first);
        }
        std::printf("propfind_100k quiverly: %zu bytes, cold p50 %.3f s, warm p50 %.3f s (%d rounds)\n",
                    bytes,
                    median(cold),
                    median(warm),
                    rounds);

        // A missing rclone counts as success, so main still goes on to the other measurements.
        if (!have_rclone()) {
            std::printf("propfind_100k: rclone missing, no baseline\n");
            return 0;
        }
        const auto plain = dir / "plain";
        fs::create_directories(plain);
        // Opening the stream creates the empty file, and the temporary closes it at the end of the
        // statement.
        for (int i = 0; i < kFiles; ++i)
            std::ofstream(plain / file_name(i)).flush();
        const auto port = qv::bench::free_port();
        std::vector<double> baseline;
        std::size_t baseline_bytes = 0;
        {
            qv::test::BackgroundProgram rclone({"rclone",
                                                "serve",
                                                "webdav",
                                                "--read-only",
                                                "--config",
                                                "/dev/null",
                                                "--addr",
                                                "127.0.0.1:" + std::to_string(port),
                                                plain.string()},
                                               dir / "rclone");
            // rclone starts in the background, and a request sent before it listens would fail to
            // connect.
            qv::bench::wait_listening(port, "rclone serve webdav did not listen: " + rclone.errors());
            (void)propfind(port, "/");
            for (int round = 0; round < rounds; ++round) {
                const auto [seconds, size] = propfind(port, "/");
                baseline.push_back(seconds);
                baseline_bytes = size;
            }
            (void)rclone.stop();
        }
        const double reference = median(baseline);
        std::printf("propfind_100k rclone serve webdav: %zu bytes, p50 %.3f s (%d rounds)\n",
                    baseline_bytes,
                    reference,
                    rounds);
        // Ratios of times, so lower is better: 0.4 s cold against 1.0 s for rclone gives 0.4 and
        // meets the target.
        std::printf("propfind_100k ratio cold/rclone %.3f (target <= 0.5), warm/rclone %.3f (target <= 0.2)\n",
                    median(cold) / reference,
                    median(warm) / reference);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv_exports_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    int rounds = 7;
    std::string only;
    // Stops one short of the end because each flag reads the argument after it; a flag in last
    // place is ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        // atoi gives 0 for text that is not a number, and the lower bound of 1 keeps the medians
        // from having no samples.
        if (std::string(argv[i]) == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--only")
            only = argv[i + 1];
    }
    // A measurement that fails stops the ones after it, and its status becomes the exit code.
    int status = 0;
    if (only.empty() || only == "propfind_100k")
        status = propfind_100k(rounds);
    if (status == 0 && (only.empty() || only == "webdav_get_vs_stream")) {
        try {
            // At most 5 rounds, so the default of 7 is cut here. The measurement throws on
            // failure, unlike propfind_100k, which catches its own exceptions.
            status = qv::bench::webdav_get_vs_stream(qv::bench::bench_dir("qv_exports_bench"), std::min(rounds, 5));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qv_exports_bench: webdav_get_vs_stream: %s\n", e.what());
            status = 1;
        }
    }
    if (status == 0 && (only.empty() || only == "fuse_dd")) {
        try {
            // Also returns 0 when it skips itself because /dev/fuse is missing.
            status = qv::bench::fuse_dd(qv::bench::bench_dir("qv_exports_bench"), std::min(rounds, 5));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qv_exports_bench: fuse_dd: %s\n", e.what());
            status = 1;
        }
    }
    return status;
}
