// get_config re-reads, parses and normalises the document on every call (probing its folders);
// this measures what one call costs on a document written by a previous save.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "storage/settings/settings_store.h"

namespace {

namespace fs = std::filesystem;
using qv::storage::settings::SettingsPaths;
using qv::storage::settings::SettingsStore;

fs::path make_temp_root()
{
    std::random_device rd;
    fs::path root = fs::temp_directory_path() / ("qv-settings-bench-" + std::to_string(rd()));
    fs::create_directories(root);
    return root;
}

void BM_GetConfig(benchmark::State& state)
{
    fs::path root = make_temp_root();
    SettingsPaths paths;
    paths.project_root = root;
    paths.config_file = root / "config.json";
    paths.legacy_file = root / "backend" / "config.conf";
    SettingsStore store(paths);
    // A realistic document: a few tokens and exports besides the defaults.
    nlohmann::json changes = {
        {"BOT_TOKENS", {"111:aaa", "222:bbb", "333:ccc"}},
        {"WEBDAV_EXPORTS",
         {{{"alias", "Film"}, {"folder_id", "12"}}, {{"alias", "Serie"}, {"folder_id", "13"}}}},
    };
    if (!store.save_config(changes))
        state.SkipWithError("save_config failed");
    for (auto _ : state) {
        auto config = store.get_config();
        benchmark::DoNotOptimize(config);
    }
    state.SetItemsProcessed(state.iterations());
    std::error_code ec;
    fs::remove_all(root, ec);
}

BENCHMARK(BM_GetConfig);

} // namespace
