#include "storage/index/local_time_stamp.h"

#include <ctime>

namespace qv::storage::index {

namespace {

std::string format_now(const char* pattern)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    const auto length = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, length);
}

} // namespace

std::string compact_local_stamp()
{
    return format_now("%Y%m%d-%H%M%S");
}

std::string readable_local_time()
{
    return format_now("%Y-%m-%d %H:%M:%S");
}

} // namespace qv::storage::index
