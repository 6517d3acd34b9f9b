#pragma once

#include "shell/lazy_pages.h"

namespace qv::app {

/// The page factories of this build, by page attribute name. A page whose module is not built fails at
/// its first build with "modulo '<module>' non disponibile in questa build".
[[nodiscard]] shell::PageFactories page_factories();

} // namespace qv::app
