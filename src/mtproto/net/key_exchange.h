#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "mtproto/net/message_crypto.h"
#include "mtproto/net/rsa.h"
#include "mtproto/tl/value.h"

namespace qv {
class Clock;
}

namespace qv::mtproto::net {

/// What a finished key exchange gives both sides.
struct KeyExchangeResult
{
    AuthKey auth_key;
    std::int64_t server_salt = 0; // new_nonce[0..8) XOR server_nonce[0..8)
    std::int64_t time_offset = 0; // server time minus client time, seconds (client side)
};

/// The DC id the inner data names: plus 10000 on a test DC, negative for a media-only DC.
[[nodiscard]] std::int32_t inner_data_dc(int dc_id, bool test_dc, bool media_only);

/// The client's half of the key exchange as a sequence of plain requests and answers, without I/O:
/// req_pq_multi → resPQ → req_DH_params → server_DH_params_ok → set_client_DH_params → dh_gen_ok, with
/// up to 5 rounds of dh_gen_retry. Every answer is checked (nonces, hashes, dh_prime, g and both public
/// values); any failure is an error and the exchange is over.
/// Thread: one user at a time.
class ClientKeyExchange final
{
public:
    ClientKeyExchange(std::vector<RsaPublicKey> server_keys, std::int32_t inner_dc, Clock& clock);
    ~ClientKeyExchange();
    ClientKeyExchange(const ClientKeyExchange&) = delete;
    ClientKeyExchange& operator=(const ClientKeyExchange&) = delete;

    /// The first request.
    [[nodiscard]] tl::Object start();
    /// The next request, or nullopt once the key is agreed (then result() holds it).
    [[nodiscard]] Result<std::optional<tl::Object>> on_answer(const tl::Object& answer);
    [[nodiscard]] KeyExchangeResult take_result();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

/// The server's half, the mirror: its RSA key pair, the known 2048-bit prime with g = 3 and a fresh
/// secret per exchange, and the same checks on what the client sends. `key_id_taken` says whether an
/// auth key id is already in use (the client is then asked for another try, dh_gen_retry).
class ServerKeyExchange final
{
public:
    ServerKeyExchange(const RsaPrivateKey& key, std::function<bool(std::int64_t)> key_id_taken, Clock& clock);
    ~ServerKeyExchange();
    ServerKeyExchange(const ServerKeyExchange&) = delete;
    ServerKeyExchange& operator=(const ServerKeyExchange&) = delete;

    /// The answer to one request of the exchange; an error means the request is out of order or fails a
    /// check, and the connection should be dropped.
    [[nodiscard]] Result<tl::Object> on_request(const tl::Object& request);

    /// Whether dh_gen_ok was sent (then take_result() holds the key).
    [[nodiscard]] bool done() const;
    [[nodiscard]] KeyExchangeResult take_result();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

/// The temporary AES key and IV of the exchange, from new_nonce and server_nonce.
struct ExchangeKeys
{
    Secret key;
    Secret iv;
};

[[nodiscard]] ExchangeKeys exchange_keys(const tl::Int256& new_nonce, const tl::Int128& server_nonce);

} // namespace qv::mtproto::net
