/*
 * Gives the current time as text, compact through file_stamp() or readable as year-month-day
 * hours:minutes:seconds.
 */
#include "storage/index/local_time_stamp.h"

#include "base/time_format.h"

namespace qv::storage::index {

std::string compact_local_stamp()
{
    return file_stamp();
}

std::string readable_local_time()
{
    return format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
}

} // namespace qv::storage::index
