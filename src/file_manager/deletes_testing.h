#pragma once

#include <functional>

namespace qv::file_manager::testing {

/// Called by delete_empty_folders after it listed the candidates, inside the deleting transaction, and
/// before it deletes them (tests only).
void set_after_empty_listing_hook(std::function<void()> hook);

} // namespace qv::file_manager::testing
