/*
 * Locates, reads and writes test files as raw bytes, with no newline translation.
 */
#include "support/test_data.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#ifndef QV_SOURCE_TEST_DATA_DIR
#define QV_SOURCE_TEST_DATA_DIR "tests/data"
#endif

namespace qv::test {

std::filesystem::path test_data_path(const std::filesystem::path& relative)
{
    // ctest sets the folder; a test binary run by hand finds the source tree's own.
    const char* root = std::getenv("QV_TEST_DATA_DIR");
    // An empty variable counts as unset. An absolute `relative` replaces the root altogether.
    return std::filesystem::path(root != nullptr && *root != '\0' ? root : QV_SOURCE_TEST_DATA_DIR) /
           relative;
}

std::string read_text_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text_file(const std::filesystem::path& file, std::string_view text)
{
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // function returns.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

} // namespace qv::test
