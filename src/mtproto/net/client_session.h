#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mtproto/net/message_crypto.h"
#include "mtproto/net/rsa.h"
#include "mtproto/net/transport.h"
#include "mtproto/tl/value.h"

namespace qv {
class BlockingRunner;
class Clock;
}

namespace qv::mtproto::net {

/// The client profile sent with initConnection on every new connection.
struct ConnectionProfile
{
    std::int32_t api_id = 0;
    std::string device_model;
    std::string system_version;
    std::string app_version;
    std::string system_lang_code;
    std::string lang_pack; // "" for third-party clients
    std::string lang_code;
};

struct ClientSessionOptions
{
    std::string host;
    std::uint16_t port = 0;
    int dc_id = 2;
    bool test_dc = false;
    bool media_only = false;
    Framing framing = Framing::padded_intermediate;
    bool obfuscated = true;
    /// The server keys this client trusts for a key exchange.
    std::vector<RsaPublicKey> server_keys;
    ConnectionProfile profile;
    /// The API layer named by invokeWithLayer (the schema's own by default).
    std::int32_t layer = 0;
    /// False for user clients: every call goes inside invokeWithoutUpdates.
    bool receive_updates = false;
    std::chrono::milliseconds request_timeout{30000};
    std::chrono::milliseconds connect_timeout{30000};
    int request_retries = 3;
    int connection_retries = 3;
    /// The first wait between connection attempts; each failed attempt doubles it up to max_retry_delay.
    std::chrono::milliseconds retry_delay{1000};
    std::chrono::milliseconds max_retry_delay{60000};
    std::chrono::milliseconds ping_interval{60000};
    std::int32_t ping_disconnect_delay = 75;
    std::chrono::milliseconds ack_delay{1000};
    std::string label; // logs only
    /// Where large messages are decrypted, several at once, while the session reads on (null: on the
    /// session's executor, one after another). Must outlive the session.
    BlockingRunner* crypto_runner = nullptr;
};

/// What the session tells its owner.
struct ClientSessionEvents
{
    /// A message from the server that is neither an answer nor a service message (`Updates`).
    std::function<void(tl::Object)> on_update;
    /// The server started a new session for us (a bot client then fetches the update difference).
    std::function<void()> on_new_session;
    /// A new auth key was agreed (the session string changes).
    std::function<void(const AuthKey&)> on_auth_key;
    /// The server no longer knows the key (transport error -404): it was dropped and a new one is made.
    std::function<void()> on_auth_key_lost;
};

/// The client half of an MTProto session on one data centre: connects (with a key exchange when it has no
/// key), sends calls with message ids, sequence numbers, acks and containers, matches answers, handles
/// every service message, keeps the connection alive and reconnects under the retry rules.
/// Thread: its executor only. Owns its connection and background coroutines; close() ends them.
class ClientSession final
{
public:
    ClientSession(boost::asio::any_io_executor executor,
                  ClientSessionOptions options,
                  std::optional<AuthKey> auth_key,
                  ClientSessionEvents events,
                  Clock& clock);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    /// Opens the connection: connection_retries attempts, retry_delay apart. Throws ClientError.
    boost::asio::awaitable<void> connect();
    /// Sends a call and returns its answer, a value of the call's answer type. Throws RpcError for an
    /// error the server returned and ClientError for a local failure (timeout, disconnected, connection
    /// lost). Lost connections, -503 and 500 are resent up to request_retries; nothing else is.
    boost::asio::awaitable<tl::Value> invoke(tl::Object call);
    /// Closes the connection; calls still waiting fail with ClientError{disconnected}.
    boost::asio::awaitable<void> close();

    [[nodiscard]] bool is_connected() const;
    [[nodiscard]] const std::optional<AuthKey>& auth_key() const;
    /// Server time minus local time, in seconds.
    [[nodiscard]] std::int64_t time_offset() const;
    [[nodiscard]] std::int64_t server_salt() const;
    [[nodiscard]] std::int64_t session_id() const;

private:
    struct State;
    const std::shared_ptr<State> m_state;
};

} // namespace qv::mtproto::net
