// JSON text writing of a settings-sized document (150 keys of mixed types).
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"

namespace {

// Five kinds of value take turns, 30 keys each. The library's default object keeps its keys sorted
// as text, so SETTING_KEY_10 comes before SETTING_KEY_2 whatever the insertion order.
nlohmann::json settings_like_document()
{
    nlohmann::json doc = nlohmann::json::object();
    for (int i = 0; i < 150; ++i) {
        const std::string key = "SETTING_KEY_" + std::to_string(i);
        switch (i % 5) {
        case 0:
            doc[key] = i * 1000;
            break;
        case 1:
            doc[key] = i * 0.25;
            // Multiples of a quarter are exact in binary, so their decimal text stays short: key 6
            // holds 1.5.
            break;
        case 2:
            // Holds one two-byte UTF-8 character, so the strings are not pure ASCII.
            doc[key] = "valore caff\xc3\xa8 " + std::to_string(i);
            break;
        case 3:
            doc[key] = (i % 2) == 0;
            break;
        default:
            doc[key] = nlohmann::json::array({"mkv", "mp4", "avi", i});
            break;
        }
    }
    return doc;
}

// Document and style are made before the loop; the timing covers the write and the release of its
// result.
void BM_WriteCompact(benchmark::State& state)
{
    const nlohmann::json doc = settings_like_document();
    const qv::json::Style style = qv::json::compact();
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::json::write(doc, style));
}

BENCHMARK(BM_WriteCompact);

void BM_WriteDocument(benchmark::State& state)
{
    const nlohmann::json doc = settings_like_document();
    const qv::json::Style style = qv::json::document();
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::json::write(doc, style));
}

BENCHMARK(BM_WriteDocument);

// Differs from the two benchmarks above in the style alone, so their times compare directly.
void BM_WriteSpacedSortedAscii(benchmark::State& state)
{
    const nlohmann::json doc = settings_like_document();
    const qv::json::Style style = qv::json::spaced_sorted();
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::json::write(doc, style));
}

BENCHMARK(BM_WriteSpacedSortedAscii);

} // namespace
