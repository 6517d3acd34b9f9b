#include "support/test_data.h"

#include <cstdlib>

namespace qv::test {

std::filesystem::path test_data_path(const std::filesystem::path& relative)
{
    const char* root = std::getenv("QV_TEST_DATA_DIR");
    return std::filesystem::path(root ? root : "tests/data") / relative;
}

} // namespace qv::test
