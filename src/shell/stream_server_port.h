#pragma once

#include <memory>

#include "shell/ports.h"
#include "shell/stream_server.h"

namespace qv::ui {
class Prompter;
} // namespace qv::ui

namespace qv::shell {

/// The application's streaming port: the local HTTP server with the settings' address and port, its port
/// guard asking through `prompter`, the hand-over of the account's client and the links players use.
/// Each start makes a new server thread; its handle stops it (mounts, stream side, listener) and waits.
/// Thread: the GUI thread.
[[nodiscard]] std::shared_ptr<StreamingPort> make_stream_server_port(StreamServer::Options options,
                                                                     ui::Prompter& prompter);

} // namespace qv::shell
