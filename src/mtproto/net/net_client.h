#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "mtproto/client.h"
#include "mtproto/net/rsa.h"

namespace qv {
class Clock;
}

namespace qv::mtproto::net {

/// Where the network backend finds Telegram: the first-contact address of each data centre and the server
/// keys it trusts for a key exchange.
struct NetConfig
{
    std::map<int, ::mtproto::DcOption> addresses;
    std::vector<RsaPublicKey> server_keys;
    /// Reconnection back-off: the first delay, doubled per failed attempt up to the ceiling.
    std::chrono::milliseconds backoff_first{1000};
    std::chrono::milliseconds backoff_max{60000};
};

/// Telegram's production table: DC 1..5 first-contact addresses and its public RSA keys.
[[nodiscard]] NetConfig builtin_net_config();
/// "1=127.0.0.1:24001,2=[::1]:24002": data centre ids and their addresses; an error names the bad entry.
[[nodiscard]] Result<std::map<int, ::mtproto::DcOption>> parse_dc_addresses(std::string_view text);
/// The built-in table with QUIVERLY_MTPROTO_DC_ADDRESSES replacing addresses and the keys of the PEM file
/// QUIVERLY_MTPROTO_SERVER_KEYS added to the built-in ones.
[[nodiscard]] Result<NetConfig> net_config_from_settings();

/// The network backend's factory: clients speak MTProto to the data centres of `config`.
[[nodiscard]] std::shared_ptr<::mtproto::ClientFactory> make_net_factory(NetConfig config, Clock& clock);

} // namespace qv::mtproto::net
