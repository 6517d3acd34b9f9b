// A user's copy of a 5000-item app package (read, one token per item, written) against writing the same
// document as a base package.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bot/delivery/app_packages/package_format.h"
#include "bot/delivery/app_packages/personalized.h"

namespace {

namespace fs = std::filesystem;
namespace pkg = qv::bot::app_packages;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kItems = 5000;

struct PersonalizeBed
{
    fs::path config;
    ordered_json document;
    json info;
};

const PersonalizeBed& bed()
{
    static const PersonalizeBed made = [] {
        ::setenv("QUIVERLY_STREAM_IDENTITY_SECRET", "personalize bench secret", 1);
        std::string pattern = (fs::temp_directory_path() / "qv-bot-personalize-bench-XXXXXX").string();
        const char* dir = ::mkdtemp(pattern.data());
        if (dir == nullptr)
            std::abort();
        static const struct Remove
        {
            fs::path path;
            ~Remove()
            {
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        } remove{dir};
        PersonalizeBed out;
        out.config = fs::path(dir) / "config.json";
        out.document = ordered_json{{"format", pkg::PACKAGE_FORMAT},
                                    {"version", 1},
                                    {"scope", "folder"},
                                    {"package_id", std::string(48, 'b')}};
        ordered_json items = ordered_json::array();
        for (int i = 0; i < kItems; ++i) {
            const bool multipart = i % 10 == 0;
            ordered_json refs = ordered_json::array();
            for (int p = 0; p < (multipart ? 3 : 1); ++p)
                refs.push_back(ordered_json{{"part_index", p + 1},
                                            {"channel_id", "-1001"},
                                            {"message_id", std::to_string(i * 10 + p)},
                                            {"file_name", ""},
                                            {"size", 1000}});
            items.push_back(
                ordered_json{{"id", std::to_string(i)},
                             {"folder_id", "s" + std::to_string(i / 100)},
                             {"name", "Show E" + std::to_string(i) + ".mkv"},
                             {"multipart", multipart},
                             {"part_count", refs.size()},
                             {"refs", refs},
                             {"metadata", ordered_json{{"title", "Episodio"}, {"overview", "Trama."}}}});
        }
        out.document["items"] = std::move(items);
        auto written = pkg::write_payload_package(out.config, out.document, "bench base");
        if (!written.ok())
            std::abort();
        out.info = json{{"path", written.value().path.string()}, {"package_id", std::string(48, 'b')}};
        return out;
    }();
    return made;
}

void BM_PersonalizePackage5000(benchmark::State& state)
{
    const auto& b = bed();
    for (auto _ : state) {
        auto copy = pkg::personalize_app_package(b.config, b.info, 42);
        if (!copy.ok()) {
            state.SkipWithError(copy.error().message.c_str());
            break;
        }
        pkg::cleanup_personalized_app_package(copy.value());
    }
}

void BM_PackageWrite5000(benchmark::State& state)
{
    const auto& b = bed();
    for (auto _ : state) {
        auto written = pkg::write_payload_package(b.config, b.document, "bench written");
        if (!written.ok()) {
            state.SkipWithError(written.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(written);
    }
}

} // namespace

BENCHMARK(BM_PersonalizePackage5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageWrite5000)->Unit(benchmark::kMillisecond);
