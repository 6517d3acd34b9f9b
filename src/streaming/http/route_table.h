#pragma once

#include <memory>

#include "streaming/http/route_group.h"
#include "streaming/http/router.h"

namespace qv {
class Clock;
}

namespace qv::streaming::http {

/// The server's route table in its fixed order: the media group, the catalogue group, `/`, `/healthz`,
/// the WebDAV group, then the stream group (`/multi/{token}` and the one-segment stream route
/// `/{message_id}`, which must stay last because it
/// would take every one-segment path registered after it). A group that fails to register is skipped whole
/// and the rest keeps its order.
[[nodiscard]] std::shared_ptr<const Router> build_route_table(const RouteGroups& groups, Clock& clock);

/// GET `/`: {"server_status": "running", "time": <Unix time in seconds, with fractions>}.
[[nodiscard]] Handler root_handler(Clock& clock);
/// GET `/healthz`: "ok" and a line feed as text/plain.
[[nodiscard]] Handler healthz_handler();

} // namespace qv::streaming::http
