#pragma once

#include <memory>

#include "shell/ports.h"

namespace qv::app {

/// The bot as far as this build has it: the administrators' unread notices of the bot database, so the
/// window's Bot button shows them; starting the bots is not built yet (module_unavailable "bot").
/// Thread: the counts block on the database (the window calls them on its pool).
[[nodiscard]] std::shared_ptr<shell::BotsPort> bots_port();

} // namespace qv::app
