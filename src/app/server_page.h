#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QString>

#include "shell/lazy_pages.h"

class QWidget;

namespace qv::shell {
class StreamEventEmitter;
class StreamingPort;
} // namespace qv::shell

namespace qv::ui {
class DownloadEntryPoints;
}

namespace mtproto {
class ClientFactory;
}

namespace qv::app {

/// The "Server" page: pages::server::ServerTab over the window's server thread, its stream events from
/// `events` (null: no live cards) and the sub-pages this build has. A sub-page joins by a factory under
/// its attribute in server_sub_pages() (server_page.cpp); one not given shows "Scheda non disponibile:
/// modulo non in questa build". `more_sub_pages` adds the factories page_factories builds over its ports
/// (the library bots' tab over the bots port), by attribute.
[[nodiscard]] QWidget*
make_server_page(const shell::PageContext& context,
                 const std::shared_ptr<shell::StreamingPort>& streaming,
                 const std::shared_ptr<shell::StreamEventEmitter>& events,
                 std::shared_ptr<ui::DownloadEntryPoints> downloads,
                 std::shared_ptr<mtproto::ClientFactory> telegram = nullptr,
                 std::map<QString, std::function<QWidget*(QWidget*)>> more_sub_pages = {});

} // namespace qv::app
