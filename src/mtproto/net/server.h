#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "mtproto/net/message_crypto.h"
#include "mtproto/net/rsa.h"
#include "mtproto/tl/schema.h"
#include "mtproto/tl/value.h"

namespace qv {
class BlockingRunner;
class Clock;
}

namespace qv::mtproto::net {

namespace detail {
struct ServerState;
}

/// A request as the server half decoded it, with the wrappers taken off.
struct ServerRequest
{
    tl::Object query;                          // the call itself (help.getNearestDc, ...)
    std::int32_t layer = 0;                    // from invokeWithLayer on this connection, 0 while unnamed
    std::optional<tl::Object> init_connection; // the connection's initConnection (its query cleared)
    bool without_updates = false;              // the call came inside invokeWithoutUpdates
    std::int64_t auth_key_id = 0;
    std::int64_t session_id = 0;
    std::int64_t msg_id = 0;
    /// The type the answer is written as in the connection's API layer, when that is not the server's own
    /// (the query itself is always in the server's own).
    const tl::TypeRef* answer_as = nullptr;
};

/// The handler's answer: a value of the call's answer type, or an RPC error.
struct ServerAnswer
{
    std::optional<tl::Value> result;
    std::int32_t error_code = 0;
    std::string error_message;

    [[nodiscard]] static ServerAnswer value(tl::Value v) { return {std::move(v), 0, {}}; }

    [[nodiscard]] static ServerAnswer error(std::int32_t code, std::string message)
    {
        return {std::nullopt, code, std::move(message)};
    }
};

/// One client connection with its MTProto session, as handlers see it: it can push updates and be
/// closed. Thread: the server's executor only. Handlers may keep it (shared) past a request, to push
/// updates later; once closed, push() does nothing.
class ServerSession
{
public:
    virtual ~ServerSession() = default;

    [[nodiscard]] virtual std::int64_t auth_key_id() const = 0;
    [[nodiscard]] virtual std::int64_t session_id() const = 0;
    [[nodiscard]] virtual int dc_id() const = 0;
    /// initConnection of this connection, once the client sent it.
    [[nodiscard]] virtual const std::optional<tl::Object>& init_connection() const = 0;
    [[nodiscard]] virtual bool is_open() const = 0;
    /// Sends an object that is no answer (an `Updates` value). False when the session is closed.
    virtual boost::asio::awaitable<bool> push(tl::Object update) = 0;
    virtual void close() = 0;
    /// Sends a transport error (its 4 bytes, as Telegram sends −404 or −429), then closes.
    virtual boost::asio::awaitable<void> close_with(std::int32_t transport_error) = 0;
};

/// What the server half calls for every request that is not a service message.
class RequestHandler
{
public:
    virtual ~RequestHandler() = default;
    /// Answers one request; each runs as a coroutine of its own, so one connection may have several at
    /// once. An exception becomes rpc_error 500 INTERNAL_SERVER_ERROR (logged).
    virtual boost::asio::awaitable<ServerAnswer> handle(const ServerRequest& request,
                                                        std::shared_ptr<ServerSession> session) = 0;

    /// The connection is gone.
    virtual void session_closed(ServerSession&) {}
};

/// A key the server agreed, with the salt its messages must carry.
struct StoredKey
{
    AuthKey key;
    std::int64_t salt = 0;
};

/// Where the server keeps the keys it agreed and their salts. Awaited on the server's executor; a store
/// that reads files or a database does so off that executor.
class AuthKeyStore
{
public:
    virtual ~AuthKeyStore() = default;
    /// The key with this id, nullopt when the server does not know it (the client then gets -404).
    [[nodiscard]] virtual boost::asio::awaitable<std::optional<StoredKey>> find(std::int64_t key_id) = 0;
    /// Keeps a key just agreed, with its first salt.
    virtual boost::asio::awaitable<void> save(StoredKey key) = 0;
    /// The key's salt changed.
    virtual boost::asio::awaitable<void> save_salt(std::int64_t key_id, std::int64_t salt) = 0;
    /// The client destroyed the key (destroy_auth_key): it is never found again.
    virtual boost::asio::awaitable<void> forget(std::int64_t key_id) = 0;
};

/// Keys in memory, for tests and for servers that forget keys on restart.
class MemoryAuthKeyStore final : public AuthKeyStore
{
public:
    [[nodiscard]] boost::asio::awaitable<std::optional<StoredKey>> find(std::int64_t key_id) override;
    boost::asio::awaitable<void> save(StoredKey key) override;
    boost::asio::awaitable<void> save_salt(std::int64_t key_id, std::int64_t salt) override;
    boost::asio::awaitable<void> forget(std::int64_t key_id) override;

    /// Adds a key known from elsewhere (an earlier run), with a salt of its own.
    void put(const AuthKey& key);
    /// Forgets a key: its clients then get transport error -404.
    void revoke(std::int64_t key_id);
    [[nodiscard]] std::size_t size() const;

private:
    std::map<std::int64_t, StoredKey> m_keys;
};

/// Misbehaviour a test or the simulator asks for, per request.
enum class RequestFault
{
    none,
    drop_before,     // close the connection before the handler runs
    drop_after,      // run the handler, then close without answering
    bad_server_salt, // change the salt: the request is refused with bad_server_salt and must be resent
    seqno_too_low,   // refuse the request with bad_msg_notification 32
    seqno_too_high,  // refuse the request with bad_msg_notification 33
    too_many_connections, // answer transport error -429 and close
};

using FaultHook = std::function<RequestFault(const ServerRequest&)>;

struct ServerOptions
{
    std::string address = "127.0.0.1"; // loopback unless the caller names another address
    std::uint16_t port = 0;            // 0: any free port
    int dc_id = 2;
    /// Connections at once; when full, the oldest connection still without a key makes room.
    std::size_t max_connections = 512;
    /// Connections with one key one remote address may hold at once (each key counts apart, so one key's
    /// connections leave room for others). Connections still without a key do not count: peers that never
    /// finish a key exchange cannot lock anybody out.
    std::size_t max_connections_per_address = 32;
    /// Connections without a key yet one remote address may hold; a new one closes its oldest.
    std::size_t max_half_open_per_address = 8;
    /// Key exchanges one connection may start: a peer cannot make the server compute without end.
    int max_key_exchanges_per_connection = 4;
    /// Key exchanges one remote address earns a second, and how many it may start at once: one beyond
    /// waits its turn, and one beyond a whole burst of waiting ones is refused.
    double key_exchanges_per_second = 16;
    int key_exchange_burst = 64;
    /// Requests one connection may have running at once; further messages wait to be read.
    std::size_t max_requests_per_connection = 64;
    /// Answers at least this long go gzip_packed when that makes them shorter (0: never).
    std::size_t gzip_from = 4096;
    std::chrono::milliseconds handshake_timeout{10000};
    /// A connection that has neither agreed a key nor used a known one by then is closed.
    std::chrono::milliseconds key_exchange_timeout{30000};
    std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
    /// Where large or gzip_packed messages are parsed, off the executor that serves every connection
    /// (null: on it). Must outlive the server.
    BlockingRunner* parse_runner = nullptr;
    /// The schema of an API layer a client names in invokeWithLayer, when the server carries it (null:
    /// the server's own is used for every layer). Requests are read and answers written in it.
    std::function<const tl::Schema*(std::int32_t layer)> layer_schema;
};

/// The server half of MTProto on TCP: accepts connections in every framing, plain or obfuscated, runs
/// key exchanges with its RSA key, decrypts and checks every message, answers the service messages itself
/// and hands everything else to the handler. Listens on loopback unless told otherwise.
/// Thread: its executor only (start and stop from there; the objects it is given must outlive it).
class MtprotoServer final
{
public:
    MtprotoServer(boost::asio::any_io_executor executor,
                  ServerOptions options,
                  const RsaPrivateKey& key,
                  AuthKeyStore& keys,
                  RequestHandler& handler,
                  Clock& clock);
    ~MtprotoServer();
    MtprotoServer(const MtprotoServer&) = delete;
    MtprotoServer& operator=(const MtprotoServer&) = delete;

    /// Binds and starts accepting; error when the address cannot be bound.
    [[nodiscard]] Result<void> start();
    /// Stops accepting, closes every connection and waits for their coroutines.
    boost::asio::awaitable<void> stop();

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::size_t connections() const;
    void set_fault_hook(FaultHook hook);
    /// Closes the connection that receives the `packets`-th packet from now on, that packet unread (a
    /// network that fails mid-request). Once; 0 cancels.
    void drop_after_packets(std::size_t packets);
    /// Closes every connection that uses the key, whose store must have forgotten it: the clients' next
    /// packets with it meet -404.
    void close_key(std::int64_t key_id);

private:
    const std::shared_ptr<detail::ServerState> m_state;
};

} // namespace qv::mtproto::net
