#pragma once

#include <filesystem>

namespace qv::bench {

/// Runs the webdav_get_vs_stream measurement under `dir` and prints its figures and ratio.
int webdav_get_vs_stream(const std::filesystem::path& dir, int rounds);

} // namespace qv::bench
