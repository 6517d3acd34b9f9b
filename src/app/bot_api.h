#pragma once

#include "botapi/client.h"

namespace qv::app {

/// The Bot API configuration of this process: QUIVERLY_BOT_API_BASE_URL when it is set; else, on the
/// simulated Telegram, the base URL of the simulator's Bot API face, started in process on its own thread
/// at the first call and kept for the process's life; else Telegram's own.
[[nodiscard]] botapi::Config bot_api_config();

} // namespace qv::app
