#pragma once

#include <string>

namespace qv::storage::index {

/// Local time as "YYYYmmdd-HHMMSS" (folder and file stamps).
[[nodiscard]] std::string compact_local_stamp();
/// Local time as "YYYY-mm-dd HH:MM:SS".
[[nodiscard]] std::string readable_local_time();

} // namespace qv::storage::index
