#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "identities/channel_cache_db.h"
#include "shell/lazy_pages.h"
#include "ui/page_hooks.h"

namespace qv::shell {
class BotsPort;
class StreamEventEmitter;
class StreamingPort;
} // namespace qv::shell

namespace mtproto {
class ClientFactory;
} // namespace mtproto

namespace qv::app {

/// The page factories of this build, by page attribute name. A page whose module is not built fails at
/// its first build with "modulo '<module>' non disponibile in questa build". `streaming` gives the pages
/// stream links and the stream side's bot pool (null: none); `telegram` makes the upload lanes' clients
/// (null: an upload run fails with a clear error); `events` feeds the server page's live stream cards (null:
/// none); `bots` starts, stops and reports the end-user bot on the Bot page (null: the page says so).
[[nodiscard]] shell::PageFactories page_factories(std::shared_ptr<shell::StreamingPort> streaming = nullptr,
                                                  std::shared_ptr<mtproto::ClientFactory> telegram = nullptr,
                                                  std::shared_ptr<shell::StreamEventEmitter> events = nullptr,
                                                  std::shared_ptr<shell::BotsPort> bots = nullptr);

/// The bot users' administration page over `bots` (its sends; null: none), for the Bot page's "Utenti" and
/// the library bots' tab "Utenti".
[[nodiscard]] ui::UserAdminFactory user_admin_factory(std::shared_ptr<shell::BotsPort> bots);

/// The channels the Upload page's folder dialog offers: those chosen in "Admin Canali" (the process's
/// cache, by user id); while none were chosen, the channels the account runs, from its dialogs. Blocking:
/// never on the GUI thread or the account's loop.
[[nodiscard]] std::vector<identities::ChannelEntry> upload_channel_choices(const ui::CurrentAccount& account,
                                                                           std::int64_t user_id);

} // namespace qv::app
