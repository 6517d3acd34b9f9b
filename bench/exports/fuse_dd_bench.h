#pragma once

#include <filesystem>

namespace qv::bench {

/// Runs the fuse_dd measurement under `dir` and prints its figures and ratio.
int fuse_dd(const std::filesystem::path& dir, int rounds);

} // namespace qv::bench
