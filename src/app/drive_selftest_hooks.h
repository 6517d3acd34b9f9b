#pragma once

#include "launcher/drive_selftest.h"

namespace qv::app {

/// The start-up Drive self-test's hooks over the built-in Drive transport.
[[nodiscard]] launcher::DriveSelftestHooks drive_selftest_hooks();

} // namespace qv::app
