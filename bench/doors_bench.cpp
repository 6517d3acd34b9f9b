// A byte route beside a flood of catalogue requests with bad tokens, on qv-stream-harness (simulated
// Telegram at latency 0, one stream bot): 64 KiB ranges at random places of a 16 MiB file, one at a time
// on a keep-alive connection, timed from the request to the end of their body; first alone, then while 64
// clients ask the catalogue's folder listing in loops with a forged token, each on a keep-alive connection
// of its own. Both run in the same process against the same server, in turn over several rounds. The ratio
// printed at the end is the p50 under the flood over the p50 alone; the target is below 3.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_dir.h"
#include "bench/harness_client.h"

namespace {

namespace fs = std::filesystem;
using qv::bench::Connection;
using qv::bench::Harness;

constexpr std::size_t kFileSize = 16u << 20;
constexpr std::size_t kRange = 64u << 10;
constexpr int kFloodClients = 64;
constexpr int kRounds = 10;
constexpr int kRangesPerPhase = 400;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// The catalogue link the harness prints once it listens, its token forged: one character of the
/// payload changed, so every check reads the key and refuses the signature.
std::string forged_listing(const Harness& harness)
{
    const std::string prefix = "catalog /Film http://";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string output = harness.output();
    while (output.find(prefix) == std::string::npos ||
           output.find('\n', output.find(prefix)) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the harness printed no catalogue link");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        output = harness.output();
    }
    const auto at = output.find(prefix);
    const std::string url = output.substr(at + prefix.size(), output.find('\n', at) - at - prefix.size());
    const auto query = url.find("/catalog?");
    const auto token = url.find("&t=");
    if (query == std::string::npos || token == std::string::npos)
        throw std::runtime_error("catalogue link: " + url);
    std::string target = "/api/catalog/folder?" + url.substr(query + 9);
    auto& changed = target[target.find("&t=") + 5];
    changed = changed == 'A' ? 'B' : 'A';
    return target;
}

/// 64 clients asking `target` in loops until stopped; each answer must be a refusal of the token.
class Flood
{
public:
    Flood(std::uint16_t port, const std::string& target)
    {
        for (int i = 0; i < kFloodClients; ++i) {
            m_threads.emplace_back([this, port, target] {
                try {
                    Connection connection(port);
                    while (!m_stop) {
                        if (connection.exchange(target, "").status != 403)
                            throw std::runtime_error("the forged token was not refused");
                        ++m_answers;
                    }
                } catch (const std::exception& e) {
                    m_failed = true;
                    std::fprintf(stderr, "flood: %s\n", e.what());
                }
            });
        }
        // Every client has had an answer before anything is timed.
        while (m_answers < kFloodClients && !m_failed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    ~Flood()
    {
        m_stop = true;
        for (auto& thread : m_threads)
            thread.join();
    }

    [[nodiscard]] std::size_t answers() const { return m_answers; }

    [[nodiscard]] bool failed() const { return m_failed; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::atomic<std::size_t> m_answers{0};
    std::vector<std::thread> m_threads;
};

/// One phase of ranges on `connection`: each one's time to the end of its body.
std::vector<double> ranges(Connection& connection, const std::string& target, std::mt19937_64& random)
{
    std::uniform_int_distribution<std::size_t> start(0, kFileSize - kRange);
    std::vector<double> seconds;
    for (int i = 0; i < kRangesPerPhase; ++i) {
        const auto first = start(random);
        const auto began = std::chrono::steady_clock::now();
        const auto read =
            connection.get(target, std::to_string(first) + "-" + std::to_string(first + kRange - 1));
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        if (read != kRange)
            throw std::runtime_error("short range");
    }
    return seconds;
}

} // namespace

int main()
{
    try {
        const fs::path dir = qv::bench::bench_dir("qv_doors_bench");
        fs::create_directories(dir / "in");
        const fs::path file = dir / "in" / "film.mkv";
        qv::bench::write_random_file(file, kFileSize);
        Harness harness(dir, file, {"--catalog-link", "/Film"});
        const auto listing = forged_listing(harness);
        Connection player(harness.server.port);
        std::mt19937_64 random(57);
        (void)ranges(player, harness.server.target, random); // the player's session holds its bots

        std::vector<double> alone, flooded;
        std::size_t refusals = 0;
        double flood_seconds = 0;
        for (int round = 0; round < kRounds; ++round) {
            const auto quiet = ranges(player, harness.server.target, random);
            alone.insert(alone.end(), quiet.begin(), quiet.end());
            Flood flood(harness.server.port, listing);
            const auto before = flood.answers();
            const auto began = std::chrono::steady_clock::now();
            const auto loud = ranges(player, harness.server.target, random);
            flood_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            refusals += flood.answers() - before;
            if (flood.failed())
                throw std::runtime_error("the flood failed");
            flooded.insert(flooded.end(), loud.begin(), loud.end());
        }
        const double quiet_p50 = median(alone) * 1000;
        const double loud_p50 = median(flooded) * 1000;
        std::printf("64 KiB range p50 alone: %.2f ms\n", quiet_p50);
        std::printf(
            "64 KiB range p50 beside %d bad-token catalogue loops: %.2f ms (%.0f refusals a second)\n",
            kFloodClients,
            loud_p50,
            static_cast<double>(refusals) / flood_seconds);
        std::printf("range_64k_beside_catalogue_flood / range_64k_alone = %.2f\n", loud_p50 / quiet_p50);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv_doors_bench: %s\n", e.what());
        return 1;
    }
}
