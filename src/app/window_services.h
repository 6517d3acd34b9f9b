#pragma once

#include <memory>

#include "shell/main_window.h"

namespace mtproto {
class ClientFactory;
} // namespace mtproto

namespace qv::app {

/// The main window's services as this build composes them: the stream server over `telegram`'s bots (none
/// without a backend), the mounts, listing indexes, transfers, channel scan, thumbnails and folder picker
/// of the modules built, the null ports of the rest, `account` for the sign-in flows, and the page
/// factories of this build.
[[nodiscard]] shell::MainWindowServices window_services(std::shared_ptr<mtproto::ClientFactory> telegram,
                                                        std::shared_ptr<shell::AccountFlowsPort> account);

} // namespace qv::app
