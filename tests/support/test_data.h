#pragma once

#include <filesystem>

namespace qv::test {

/// tests/data/<relative> (QV_TEST_DATA_DIR is set by ctest).
[[nodiscard]] std::filesystem::path test_data_path(const std::filesystem::path& relative);

} // namespace qv::test
