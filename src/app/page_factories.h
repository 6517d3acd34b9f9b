#pragma once

#include <memory>

#include "shell/lazy_pages.h"

namespace qv::shell {
class StreamingPort;
} // namespace qv::shell

namespace mtproto {
class ClientFactory;
} // namespace mtproto

namespace qv::app {

/// The page factories of this build, by page attribute name. A page whose module is not built fails at
/// its first build with "modulo '<module>' non disponibile in questa build". `streaming` gives the pages
/// stream links and the stream side's bot pool (null: none); `telegram` makes the upload lanes' clients
/// (null: an upload run fails with a clear error).
[[nodiscard]] shell::PageFactories page_factories(std::shared_ptr<shell::StreamingPort> streaming = nullptr,
                                                  std::shared_ptr<mtproto::ClientFactory> telegram = nullptr);

} // namespace qv::app
