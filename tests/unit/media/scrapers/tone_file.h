#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process_runner.h"

namespace qv::media::scrapers::fakes {

/// A one-second tone made by ffmpeg with the given metadata and codec arguments; false when ffmpeg is
/// missing or failed.
inline bool make_tone(const std::filesystem::path& file,
                      const std::vector<std::string>& metadata,
                      const std::vector<std::string>& codec)
{
    const auto ffmpeg = find_on_path("ffmpeg");
    if (!ffmpeg)
        return false;
    std::vector<std::string> argv{ffmpeg->string(), "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=1:sample_rate=44100"};
    for (const auto& item : metadata) {
        argv.push_back("-metadata");
        argv.push_back(item);
    }
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(file.string());
    const auto run = run_program(argv, std::chrono::seconds(60));
    return run.ok() && *run == 0;
}

} // namespace qv::media::scrapers::fakes
