#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::test {

/// tests/data/<relative> (QV_TEST_DATA_DIR is set by ctest).
[[nodiscard]] std::filesystem::path test_data_path(const std::filesystem::path& relative);

/// The file's bytes; empty when it is missing or unreadable.
[[nodiscard]] std::string read_text_file(const std::filesystem::path& file);

/// Replaces the file's bytes, creating its folders (fixtures only: not atomic).
void write_text_file(const std::filesystem::path& file, std::string_view text);

} // namespace qv::test
