#pragma once

#include <memory>

#include "shell/lazy_pages.h"

namespace qv::shell {
class StreamingPort;
} // namespace qv::shell

namespace qv::app {

/// The page factories of this build, by page attribute name. A page whose module is not built fails at
/// its first build with "modulo '<module>' non disponibile in questa build". `streaming` gives the pages
/// stream links and the stream side's bot pool (null: none).
[[nodiscard]] shell::PageFactories page_factories(std::shared_ptr<shell::StreamingPort> streaming = nullptr);

} // namespace qv::app
