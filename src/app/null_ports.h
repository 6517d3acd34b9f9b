#pragma once

#include "shell/ports.h"

namespace qv::app {

/// The ports whose owners are not in this build: every call fails with "modulo '<name>' non disponibile
/// in questa build" and changes nothing; the bots port is the bot's own (bots_port.h), here without a
/// Telegram factory: the Bot button counts the unread notices, and the window's services hand the port
/// that can also run the bot.
[[nodiscard]] shell::ShellPorts null_ports();

} // namespace qv::app
