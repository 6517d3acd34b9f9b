#pragma once

#include <memory>

#include "shell/ports.h"

namespace qv::app {

/// The file manager's listing and search indexes for the start-up maintenance.
[[nodiscard]] std::shared_ptr<shell::ListingIndexesPort> listing_indexes_port();

} // namespace qv::app
