#pragma once

#include <functional>

#include "bot/library_bots/item_delivery.h"
#include "storage/media/media_db.h"

// Whether the library bots start with the application, and the start itself with its texts.
// Thread: any but the GUI's and a loop's (settings, the plug-in file, the media database).
namespace qv::bot::library_bots {

class LibraryBotRuntime;

/// BOT_AUTO_START of the settings or `auto_start` of the bot plug-in configuration.
[[nodiscard]] bool bot_autostart_enabled();

/// Writes the flag to the settings and the plug-in file (atomic, owner-only), and a copy to the media
/// settings; true when both files were written.
[[nodiscard]] bool set_bot_autostart_enabled(bool enabled, const storage::media::MediaDb& media = {});

/// Starts the runtime when the flag allows it: (ok, the Italian message).
[[nodiscard]] Outcome start_library_bots_if_enabled(LibraryBotRuntime& runtime,
                                                    const storage::media::MediaDb& media = {});

} // namespace qv::bot::library_bots
