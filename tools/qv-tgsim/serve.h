#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace mtproto::sim {
class Server;
}

namespace qv::tgsim {

struct ServeOptions
{
    std::filesystem::path store;
    std::string listen = "127.0.0.1";
    int port = 24001;
    bool json = false;
    std::filesystem::path layers; // a folder of .tl files of other API layers to speak ("": none)
    int botapi_port = -1;         // the Bot API face's port (0: any); -1: no face
};

/// The store's server key as clients name it: fingerprint (signed decimal text), n and e (hex), the PEM
/// of the public half and the file holding it.
[[nodiscard]] nlohmann::json server_key_json(const std::filesystem::path& store);

/// `qv-tgsim serve`: the simulated Telegram on the wire until SIGTERM or SIGINT. Prints the DC table and the
/// two settings that point a client at it, then serves; 0 after a clean stop, 1 when it cannot start.
int run_serve(const ServeOptions& options, std::ostream& out, std::ostream& err);

/// `qv-tgsim serve-botapi`: only the Bot API face, until SIGTERM or SIGINT (options.botapi_port, 0: any).
int run_serve_botapi(const ServeOptions& options, std::ostream& out, std::ostream& err);

} // namespace qv::tgsim
