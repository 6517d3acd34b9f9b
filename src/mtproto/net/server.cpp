#include "mtproto/net/server.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "mtproto/net/buffer_pool.h"
#include "mtproto/net/connection.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/detail/race.h"
#include "mtproto/net/envelope.h"
#include "mtproto/net/key_exchange.h"
#include "mtproto/net/msg_ids.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"
#include "mtproto/tl/translate.h"

namespace qv::mtproto::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Bodies at least this long, or gzip_packed, are parsed on the parse runner: one peer's hostile message
// never holds the loop that serves everyone else.
constexpr std::size_t kParseAsideFrom = 16 * 1024;
// What an answer's message adds around a file part's bytes: the answer's own fields, the bytes' length and
// alignment, and the 12 to 27 bytes of padding sealing appends.
constexpr std::size_t kMessageSlack = 128;
// Messages at least this long are sealed on the parse runner, several at once, rather than one after
// another on the loop that serves every connection.
constexpr std::size_t kSealAsideFrom = 64 * 1024;
// Packets at least this long (upload parts) are decrypted on the parse runner, up to kOpeningAtOnce of them
// at once, while the connection reads the next ones; every message is still checked and handled in the order
// it came.
constexpr std::size_t kOpenAsideFrom = 64 * 1024;
constexpr std::size_t kOpeningAtOnce = 4;
// Packets read ahead of the one being handled. Past them the connection stops reading, so a client that sends
// without reading its answers is held by its own socket rather than by this process's memory.
constexpr std::size_t kReadAhead = 16;
// The longest unencrypted packet taken: a key exchange message with its padding, and room to spare.
constexpr std::size_t kLongestPlainPacket = 4096;

const tl::ReadLimits& client_limits()
{
    static const tl::ReadLimits kLimits = tl::client_message_limits();
    return kLimits;
}

/// A packet between the coroutine that reads it and the one that handles it.
struct Incoming
{
    std::int64_t key_id = 0;
    std::string payload;                            // as read, unless it was opened aside
    std::optional<Result<DecryptedMessage>> opened; // decrypted aside with the key of key_id
    AsyncEvent done;
};

/// One connection's packets in the order they came.
struct Inbox
{
    std::deque<std::shared_ptr<Incoming>> queue;
    AsyncEvent arrived;
    AsyncSemaphore aside{kOpeningAtOnce};
    AsyncSemaphore room{kReadAhead}; // one permit per packet in the queue
    std::exception_ptr ended;        // why reading stopped, once it has
};

/// Sets an event when it goes out of scope, however the scope is left.
struct SetOnExit
{
    std::shared_ptr<AsyncEvent> event;

    ~SetOnExit() { event->set(); }
};

std::shared_ptr<qv::log::Logger> logger()
{
    return qv::log::get("mtproto.network");
}

std::string hex_id(std::int64_t id)
{
    return fmt::format("{:016x}", static_cast<std::uint64_t>(id));
}

std::string serialized(const tl::Object& object)
{
    auto bytes = tl::serialize(object);
    QV_ASSERT(bytes.ok());
    return std::move(bytes).value();
}

std::string error_body(std::int32_t code, std::string_view message)
{
    tl::Object e = tl::layer().make("rpc_error");
    e.set("error_code", code).set("error_message", std::string(message));
    return serialized(e);
}

/// gzip_packed{packed_data} for a body that gzip makes shorter, else the body as it is.
std::string maybe_gzip(std::string body, std::size_t from)
{
    if (from == 0 || body.size() < from)
        return body;
    auto packed = tl::gzip(body);
    if (!packed.ok() || packed->size() + 16 >= body.size())
        return body;
    tl::Object gz = tl::layer().make("gzip_packed");
    gz.set("packed_data", tl::Bytes(std::move(*packed)));
    return serialized(gz);
}

std::size_t field_index(const tl::Object& o, std::string_view name)
{
    const auto& params = o.combinator().params;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].name == name)
            return i;
    }
    QV_ASSERT(false);
    return 0;
}

class ServerConnection;

} // namespace

struct detail::ServerState : std::enable_shared_from_this<ServerState>
{
    ServerState(asio::any_io_executor ex,
                ServerOptions opts,
                const RsaPrivateKey& k,
                AuthKeyStore& store,
                RequestHandler& h,
                Clock& c)
        : executor(std::move(ex))
        , options(std::move(opts))
        , key(k)
        , keys(store)
        , handler(h)
        , clock(c)
        , acceptor(executor)
        , tasks(executor, "mtproto server")
    {}

    asio::any_io_executor executor;
    ServerOptions options;
    const RsaPrivateKey& key;
    AuthKeyStore& keys;
    RequestHandler& handler;
    Clock& clock;
    tcp::acceptor acceptor;
    TaskGroup tasks;
    std::list<std::weak_ptr<ServerConnection>> live;
    // The salt of each key some connection uses, shared by those connections; the store keeps it for later.
    struct LiveKey
    {
        std::int64_t salt = 0;
        std::size_t connections = 0;
    };
    std::map<std::int64_t, LiveKey> live_keys;
    // Message ids and sequence numbers per session of each key, whatever connection carried them.
    SessionRegistry sessions;
    // Connections with a key per remote address and key: one key's connections leave room for others.
    std::map<std::pair<std::string, std::int64_t>, std::size_t> per_address;
    std::set<std::string> refused_addresses; // addresses at their limit, already logged
    // Key exchanges cost the server an RSA decryption and a modular power each: every address earns
    // `key_exchanges_per_second` of them up to a burst, and one beyond that waits for its turn.
    struct ExchangeBudget
    {
        double tokens = 0;
        std::chrono::steady_clock::time_point at{};
    };
    std::map<std::string, ExchangeBudget> exchange_budgets;
    // Messages stamped before this server started (msg_id form) were never sent to it: a packet captured
    // before a restart is refused as too old, whatever the registry of this run has not seen.
    std::int64_t started_msg_id = 0;
    FaultHook fault_hook;
    std::size_t drop_countdown = 0;
    bool stopping = false;

    std::int64_t salt_of(std::int64_t key_id)
    {
        const auto it = live_keys.find(key_id);
        QV_ASSERT(it != live_keys.end());
        return it->second.salt;
    }

    /// A connection starts using a key: its salt is the one the other connections use, else the stored one.
    void hold_key(std::int64_t key_id, std::int64_t stored_salt)
    {
        auto [it, added] = live_keys.try_emplace(key_id, LiveKey{stored_salt, 0});
        ++it->second.connections;
    }

    void release_key(std::int64_t key_id)
    {
        const auto it = live_keys.find(key_id);
        if (it != live_keys.end() && --it->second.connections == 0)
            live_keys.erase(it);
    }

    /// When `address` may start its next key exchange (now, or a later turn it has been given); none when
    /// a whole burst already waits for its turns.
    std::optional<std::chrono::steady_clock::time_point> exchange_turn(const std::string& address)
    {
        const double rate = std::max(options.key_exchanges_per_second, 0.001);
        const double burst = std::max<double>(options.key_exchange_burst, 1);
        const auto now = clock.steady_now();
        auto [it, added] = exchange_budgets.try_emplace(address, ExchangeBudget{burst, now});
        auto& b = it->second;
        b.tokens = std::min(burst, b.tokens + std::chrono::duration<double>(now - b.at).count() * rate);
        b.at = now;
        if (b.tokens - 1 < -burst)
            return std::nullopt;
        b.tokens -= 1;
        // Addresses back at a full budget carry nothing worth keeping.
        if (exchange_budgets.size() > 4096)
            std::erase_if(exchange_budgets, [&](const auto& entry) {
                const auto& other = entry.second;
                return other.tokens + std::chrono::duration<double>(now - other.at).count() * rate >= burst;
            });
        if (b.tokens >= 0)
            return now;
        return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(-b.tokens / rate));
    }

    /// Counts a packet against a pending drop_after_packets; true when this one is the last.
    bool packet_drops()
    {
        return drop_countdown > 0 && --drop_countdown == 0;
    }

    asio::awaitable<void> accept_loop();
    void close_all();
    void close_key(std::int64_t key_id);
    /// Closes the connection accepted first of those without a key (of `address`, or of any address when
    /// empty); false when there is none.
    bool close_oldest_half_open(const std::string& address);
};

namespace {

class ServerConnection final : public ServerSession, public std::enable_shared_from_this<ServerConnection>
{
public:
    ServerConnection(std::shared_ptr<detail::ServerState> server, std::string address)
        : m_server(std::move(server))
        , m_address(std::move(address))
        , m_ids(m_server->clock)
        , m_slots(m_server->options.max_requests_per_connection)
        , m_tasks(m_server->executor, "mtproto connection")
    {}

    asio::awaitable<void> run(tcp::socket socket);

    [[nodiscard]] std::int64_t auth_key_id() const override { return m_key ? m_key->id() : 0; }

    [[nodiscard]] std::int64_t session_id() const override { return m_session_id; }

    [[nodiscard]] int dc_id() const override { return m_server->options.dc_id; }

    [[nodiscard]] const std::optional<tl::Object>& init_connection() const override { return m_init; }

    [[nodiscard]] bool is_open() const override { return !m_closed && m_conn && m_conn->is_open(); }

    asio::awaitable<bool> push(tl::Object update) override
    {
        if (!is_open() || !m_key)
            co_return false;
        std::string body;
        if (m_schema == &tl::layer()) {
            body = serialized(update);
        } else {
            auto theirs = tl::translate(tl::Value(std::move(update)), *m_schema->type("Updates").value());
            std::string written;
            if (!theirs.ok() || !tl::write(written, *theirs, *m_schema->type("Updates").value()).ok())
                co_return false; // news this layer cannot show is left out, as Telegram leaves it out
            body = std::move(written);
        }
        try {
            co_await send_message(std::move(body), true, false);
        } catch (const ConnectionClosed&) {
            co_return false;
        }
        co_return true;
    }

    void close() override
    {
        m_closed = true;
        if (m_conn)
            m_conn->close();
    }

    asio::awaitable<void> close_with(std::int32_t transport_error) override
    {
        if (is_open()) {
            std::string code;
            put_le(code, transport_error);
            try {
                co_await m_conn->send(code);
            } catch (const ConnectionClosed&) {
            }
        }
        close();
    }

    [[nodiscard]] const std::string& address() const { return m_address; }

    /// Open and still without a key: what a flood of peers that never finish their exchange looks like.
    [[nodiscard]] bool half_open() const { return !m_closed && !m_key; }

private:
    asio::awaitable<void> read_loop();
    asio::awaitable<void> receive_into(std::shared_ptr<Inbox> inbox);
    asio::awaitable<void> open_aside(std::shared_ptr<Inbox> inbox, std::shared_ptr<Incoming> incoming, AuthKey key);
    asio::awaitable<void> handle_from(std::shared_ptr<Inbox> inbox);
    /// Makes key_id the connection's key, from the store when it is not already; throws when it is unknown.
    asio::awaitable<void> adopt_key(std::int64_t key_id);
    asio::awaitable<void> on_decrypted(Result<DecryptedMessage> message, std::int64_t key_id);
    asio::awaitable<void> watchdog();
    asio::awaitable<void> on_plain(const std::string& payload);
    asio::awaitable<void> on_encrypted(std::string payload, std::int64_t key_id);
    asio::awaitable<void> process(const Envelope& env, std::int64_t container_id);
    asio::awaitable<void> run_request(ServerRequest request, std::int64_t outer_id, std::int32_t seqno);
    asio::awaitable<void> send_message(std::string body, bool content, bool answer);
    /// send_message for a body already placed after kMessageHeadroom bytes of `message`: sealed in place.
    asio::awaitable<void> send_sealed(std::string message, bool content, bool answer);
    asio::awaitable<void> send_bad_msg(std::int64_t bad_id, std::int32_t seqno, std::int32_t code);
    asio::awaitable<void> send_bad_salt(std::int64_t bad_id, std::int32_t seqno);
    ServerRequest unwrap(tl::Object call, std::int64_t msg_id);
    /// The body as one object; a large or packed one is parsed on the parse runner.
    asio::awaitable<Result<tl::Object>> read_message(const Envelope& env);
    /// The connection now speaks with this key (a new one, or one the store knew).
    void use_key(StoredKey stored);
    void drop_key();
    /// Counts the connection against its address's cap once it has a key; false when the cap is reached.
    bool count_keyed();
    void uncount();

    void touch(std::chrono::milliseconds bound) { m_deadline = m_server->clock.steady_now() + bound; }

    std::shared_ptr<detail::ServerState> m_server;
    const std::string m_address;
    std::unique_ptr<Connection> m_conn;
    std::optional<AuthKey> m_key;
    std::optional<ServerKeyExchange> m_exchange;
    std::int64_t m_session_id = 0;
    bool m_have_session = false;
    std::int32_t m_content_sent = 0;
    MessageIds m_ids;
    std::int32_t m_layer = 0;
    const tl::Schema* m_schema = &tl::layer(); // the API layer this connection reads and writes
    std::optional<tl::Object> m_init;
    AsyncSemaphore m_slots;
    std::set<std::int64_t> m_running; // calls whose answer is still to come
    std::set<std::int64_t> m_dropped; // of those, the ones rpc_drop_answer asked not to answer
    TaskGroup m_tasks;
    std::chrono::steady_clock::time_point m_deadline{};
    std::chrono::steady_clock::time_point m_exchange_deadline{};
    // Set once the last message given an id has gone out: each message waits for the one before, so
    // messages sealed side by side still leave in the order of their ids.
    std::shared_ptr<AsyncEvent> m_last_sent;
    bool m_closed = false;
    std::optional<std::int64_t> m_counted; // the key this connection is counted under in per_address
    int m_exchanges = 0;    // key exchanges started on this connection
};

asio::awaitable<void> ServerConnection::run(tcp::socket socket)
{
    const auto self = shared_from_this();
    try {
        m_exchange_deadline = m_server->clock.steady_now() + m_server->options.key_exchange_timeout;
        m_conn = co_await Connection::accept(std::move(socket), m_server->options.handshake_timeout);
        touch(m_server->options.idle_timeout);
        (void)co_await detail::race(read_loop(), watchdog());
    } catch (const ConnectionClosed& e) {
        logger()->debug("MTProto connection ended: {}", e.what());
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted)
            logger()->warn("MTProto connection failed: {}", e.what());
    } catch (const std::exception& e) {
        logger()->warn("MTProto connection failed: {}", e.what());
    }
    close();
    m_tasks.cancel_all();
    co_await m_tasks.join();
    drop_key();
    uncount();
    m_server->handler.session_closed(*this);
}

void ServerConnection::uncount()
{
    if (!m_counted)
        return;
    const auto it = m_server->per_address.find({m_address, *m_counted});
    if (it != m_server->per_address.end() && --it->second == 0)
        m_server->per_address.erase(it);
    m_server->refused_addresses.erase(m_address);
    m_counted.reset();
}

bool ServerConnection::count_keyed()
{
    const std::int64_t key_id = m_key->id();
    if (m_counted == key_id)
        return true;
    uncount();
    std::size_t& count = m_server->per_address[{m_address, key_id}];
    if (count >= m_server->options.max_connections_per_address) {
        // One line per episode, not one for every refused connection of a flood.
        if (m_server->refused_addresses.insert(m_address).second)
            logger()->warn("MTProto server: {} holds {} connections: refusing more", m_address, count);
        return false;
    }
    ++count;
    m_counted = key_id;
    return true;
}

void ServerConnection::use_key(StoredKey stored)
{
    drop_key();
    m_server->hold_key(stored.key.id(), stored.salt);
    m_key = std::move(stored.key);
}

void ServerConnection::drop_key()
{
    if (m_key)
        m_server->release_key(m_key->id());
    m_key.reset();
}

asio::awaitable<void> ServerConnection::watchdog()
{
    Clock& clock = m_server->clock;
    while (!m_closed) {
        const auto due = m_key ? m_deadline : std::min(m_deadline, m_exchange_deadline);
        co_await clock.sleep_until(due);
        const auto now = clock.steady_now();
        if (now >= m_deadline) {
            logger()->debug("MTProto connection {} idle past its limit: closing", m_conn->peer());
            co_return;
        }
        if (!m_key && now >= m_exchange_deadline) {
            logger()->info("MTProto connection {} made no key in time: closing", m_conn->peer());
            co_return;
        }
    }
}

asio::awaitable<void> ServerConnection::read_loop()
{
    if (m_server->options.parse_runner) {
        auto inbox = std::make_shared<Inbox>();
        co_await detail::both(receive_into(inbox), handle_from(inbox));
        co_return;
    }
    while (!m_closed) {
        std::string payload = co_await m_conn->receive();
        touch(m_server->options.idle_timeout);
        if (m_server->packet_drops()) {
            logger()->info("MTProto: dropping the connection of {} as asked", m_conn->peer());
            co_return;
        }
        auto key_id = packet_key_id(payload);
        if (!key_id.ok()) {
            logger()->warn("MTProto: dropped a packet from {}: {}", m_conn->peer(), key_id.error().message);
            continue;
        }
        if (key_id.value() == 0)
            co_await on_plain(payload);
        else
            co_await on_encrypted(std::move(payload), key_id.value());
    }
}

asio::awaitable<void> ServerConnection::receive_into(std::shared_ptr<Inbox> inbox)
{
    try {
        while (!m_closed) {
            co_await inbox->room.acquire();
            if (m_closed)
                break;
            std::string payload = co_await m_conn->receive();
            touch(m_server->options.idle_timeout);
            if (m_server->packet_drops()) {
                logger()->info("MTProto: dropping the connection of {} as asked", m_conn->peer());
                throw ConnectionClosed("dropped as asked");
            }
            auto key_id = packet_key_id(payload);
            if (!key_id.ok()) {
                inbox->room.release();
                logger()->warn("MTProto: dropped a packet from {}: {}", m_conn->peer(), key_id.error().message);
                continue;
            }
            auto incoming = std::make_shared<Incoming>();
            incoming->key_id = key_id.value();
            inbox->queue.push_back(incoming);
            inbox->arrived.set();
            // Only a packet under the key already in use is opened ahead: a key change is the handler's to make.
            if (incoming->key_id != 0 && m_key && m_key->id() == incoming->key_id
                && payload.size() >= kOpenAsideFrom) {
                co_await inbox->aside.acquire();
                incoming->payload = std::move(payload);
                m_tasks.spawn(open_aside(inbox, incoming, *m_key));
            } else {
                incoming->payload = std::move(payload);
                incoming->done.set();
            }
        }
        throw ConnectionClosed("closed");
    } catch (...) {
        // What came before the end is still handled; then the handler ends the same way.
        inbox->ended = std::current_exception();
        inbox->arrived.set();
    }
}

asio::awaitable<void>
ServerConnection::open_aside(std::shared_ptr<Inbox> inbox, std::shared_ptr<Incoming> incoming, AuthKey key)
{
    const auto self = shared_from_this();
    struct Release
    {
        Inbox& inbox;

        ~Release() { inbox.aside.release(); }
    } release{*inbox};
    const bool padded = m_conn->transport().trailing_padding();
    std::function<Result<DecryptedMessage>()> job = [&key, &incoming, padded] {
        return decrypt_message_in_place(key, Sender::client, std::move(incoming->payload), padded);
    };
    try {
        incoming->opened = co_await run_blocking<Result<DecryptedMessage>>(*m_server->options.parse_runner,
                                                                          std::move(job));
    } catch (const std::exception& e) {
        incoming->opened = Result<DecryptedMessage>(Error(ErrorCode::unavailable, e.what()));
    }
    incoming->done.set();
}

asio::awaitable<void> ServerConnection::handle_from(std::shared_ptr<Inbox> inbox)
{
    try {
        for (;;) {
            if (inbox->queue.empty()) {
                if (inbox->ended)
                    std::rethrow_exception(inbox->ended);
                inbox->arrived.clear();
                co_await inbox->arrived.wait();
                continue;
            }
            const std::shared_ptr<Incoming> incoming = inbox->queue.front();
            co_await incoming->done.wait();
            inbox->queue.pop_front();
            inbox->room.release();
            if (incoming->key_id == 0) {
                co_await on_plain(incoming->payload);
            } else if (incoming->opened) {
                co_await adopt_key(incoming->key_id);
                co_await on_decrypted(std::move(*incoming->opened), incoming->key_id);
            } else {
                co_await on_encrypted(std::move(incoming->payload), incoming->key_id);
            }
        }
    } catch (...) {
        // The reading coroutine ends with the connection, also when it waits for room in the queue.
        if (!inbox->ended && m_conn)
            m_conn->close();
        inbox->room.release();
        throw;
    }
}

asio::awaitable<void> ServerConnection::on_plain(const std::string& payload)
{
    // Without a key only the key exchange is spoken, whose largest message is a few hundred bytes: anything
    // longer is refused before it is parsed.
    if (payload.size() > kLongestPlainPacket)
        throw ConnectionClosed(m_conn->peer() + ": an unencrypted packet of " +
                               std::to_string(payload.size()) + " bytes");
    auto plain = parse_plain_message(payload, m_conn->transport().trailing_padding());
    if (!plain.ok()) {
        logger()->warn("MTProto: dropped a packet from {}: {}", m_conn->peer(), plain.error().message);
        co_return;
    }
    auto request = tl::parse(tl::layer(), "Object", std::make_shared<const std::string>(plain->body));
    if (!request.ok() || !request->is_object())
        throw ConnectionClosed(m_conn->peer() + ": an unreadable key exchange request");
    if (request->as_object().is("req_pq_multi") || request->as_object().is("req_pq")) {
        if (++m_exchanges > m_server->options.max_key_exchanges_per_connection)
            throw ConnectionClosed(m_conn->peer() + ": too many key exchanges on one connection");
        const auto turn = m_server->exchange_turn(m_address);
        if (!turn)
            throw ConnectionClosed(m_conn->peer() + ": its address starts key exchanges faster than allowed");
        if (*turn > m_server->clock.steady_now()) {
            logger()->debug("MTProto: {} waits its turn for a key exchange", m_conn->peer());
            co_await m_server->clock.sleep_until(*turn);
            if (m_closed)
                throw ConnectionClosed("closed");
        }
    }
    if (!m_exchange) {
        // A key id in use on this server asks the client for another try; one only in the store is as
        // unlikely as a 64-bit collision and fails the save instead.
        m_exchange.emplace(
            m_server->key,
            [server = m_server](std::int64_t id) { return server->live_keys.count(id) > 0; },
            m_server->clock);
    }
    auto answer = m_exchange->on_request(request->as_object());
    if (!answer.ok()) {
        logger()->warn("MTProto key exchange with {} failed: {}", m_conn->peer(), answer.error().message);
        throw ConnectionClosed("key exchange failed");
    }
    co_await m_conn->send(plain_message(m_ids.next_server(true), serialized(answer.value())));
    if (m_exchange->done()) {
        KeyExchangeResult result = m_exchange->take_result();
        m_exchange.reset();
        const std::int64_t id = result.auth_key.id();
        // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
        StoredKey stored{result.auth_key, result.server_salt};
        co_await m_server->keys.save(std::move(stored));
        use_key(StoredKey{std::move(result.auth_key), result.server_salt});
        m_have_session = false;
        if (!count_keyed())
            throw ConnectionClosed(m_address + " holds too many connections");
        logger()->info("MTProto: agreed auth key {} with {}", hex_id(id), m_conn->peer());
    }
}

asio::awaitable<void> ServerConnection::on_encrypted(std::string payload, std::int64_t key_id)
{
    co_await adopt_key(key_id);
    auto message = decrypt_message_in_place(
        *m_key, Sender::client, std::move(payload), m_conn->transport().trailing_padding());
    co_await on_decrypted(std::move(message), key_id);
}

asio::awaitable<void> ServerConnection::adopt_key(std::int64_t key_id)
{
    if (!m_key || m_key->id() != key_id) {
        auto key = co_await m_server->keys.find(key_id);
        if (m_closed)
            throw ConnectionClosed("closed");
        if (!key) {
            logger()->warn(
                "MTProto: {} uses unknown auth key {}: answering -404", m_conn->peer(), hex_id(key_id));
            std::string code;
            put_le(code, std::int32_t{-404});
            co_await m_conn->send(code);
            throw ConnectionClosed("unknown auth key");
        }
        use_key(std::move(*key));
        m_have_session = false;
        if (!count_keyed())
            throw ConnectionClosed(m_address + " holds too many connections");
    }
}

asio::awaitable<void> ServerConnection::on_decrypted(Result<DecryptedMessage> message, std::int64_t key_id)
{
    if (!message.ok()) {
        logger()->warn("MTProto: dropped a packet from {}: {}", m_conn->peer(), message.error().message);
        co_return;
    }
    const MessageHeader& h = message->header;
    // Whatever the server says about this message goes to the session it came in.
    const bool session_changed = !m_have_session || h.session_id != m_session_id;
    if (session_changed) {
        m_have_session = true;
        m_session_id = h.session_id;
        m_content_sent = 0;
    }
    if (h.msg_id % 4 != 0) {
        co_await send_bad_msg(h.msg_id, h.seqno, 18);
        co_return;
    }
    switch (check_msg_id_time(h.msg_id, m_ids.now())) {
    case MsgIdTime::too_old:
        co_await send_bad_msg(h.msg_id, h.seqno, 16);
        co_return;
    case MsgIdTime::too_new:
        co_await send_bad_msg(h.msg_id, h.seqno, 17);
        co_return;
    case MsgIdTime::ok:
        break;
    }
    if (h.msg_id < m_server->started_msg_id) {
        co_await send_bad_msg(h.msg_id, h.seqno, 16);
        co_return;
    }
    // Only a message that passed the time window counts: a replay of anything older is refused by it.
    const bool known_session = m_server->sessions.knows(key_id, h.session_id);
    if (!m_server->sessions.first_time(key_id, h.session_id, h.msg_id, m_ids.now())) {
        logger()->debug("MTProto: {} repeated message {}", m_conn->peer(), hex_id(h.msg_id));
        co_return;
    }
    if (!known_session) {
        tl::Object created = tl::layer().make("new_session_created");
        created.set("first_msg_id", h.msg_id)
            .set("unique_id", random_long())
            .set("server_salt", m_server->salt_of(key_id));
        co_await send_message(serialized(created), true, false);
    }
    if (const std::int32_t code = m_server->sessions.check_seqno(key_id, h.session_id, h.msg_id, h.seqno)) {
        co_await send_bad_msg(h.msg_id, h.seqno, code);
        co_return;
    }
    if (h.salt != m_server->salt_of(key_id)) {
        co_await send_bad_salt(h.msg_id, h.seqno);
        co_return;
    }
    const Envelope env = envelope_of(*message, client_limits());
    co_await process(env, 0);
}

asio::awaitable<void> ServerConnection::process(const Envelope& env, std::int64_t container_id)
{
    const std::string_view body = env.body();
    if (container_id == 0 && starts_with(body, "msg_container")) {
        auto inner = unpack_container(env);
        if (!inner.ok()) {
            logger()->warn("MTProto: dropped a container from {}: {}", m_conn->peer(), inner.error().message);
            co_return;
        }
        const std::int64_t now = m_ids.now();
        for (const Envelope& e : inner.value()) {
            // Each message inside is held to the rules of one sent alone, and comes before its container.
            if (e.msg_id % 4 != 0 || e.msg_id >= env.msg_id || check_msg_id_time(e.msg_id, now) != MsgIdTime::ok ||
                e.msg_id < m_server->started_msg_id) {
                logger()->warn("MTProto: dropped a message of a container from {}", m_conn->peer());
                continue;
            }
            if (!m_server->sessions.first_time(m_key->id(), m_session_id, e.msg_id, now))
                continue;
            if (const std::int32_t code = m_server->sessions.check_seqno(m_key->id(), m_session_id, e.msg_id, e.seqno)) {
                co_await send_bad_msg(e.msg_id, e.seqno, code);
                continue;
            }
            co_await process(e, env.msg_id);
        }
        co_return;
    }
    auto read = co_await read_message(env);
    if (!read.ok()) {
        logger()->warn("MTProto: {} sent an unreadable message: {}", m_conn->peer(), read.error().message);
        // A call the schema does not know still gets an answer, so the client does not wait for one.
        if (env.seqno % 2 == 1)
            co_await send_message(
                pack_rpc_result(env.msg_id, error_body(400, "INPUT_METHOD_INVALID")), true, true);
        co_return;
    }
    tl::Object& object = read.value();
    const std::string_view name = object.name();
    if (name == "msgs_ack" || name == "http_wait" || name == "msg_resend_req" || name == "msgs_state_info")
        co_return;
    if (name == "destroy_session") {
        // The other session's ids stay known: forgetting them would let its packets be replayed.
        const std::int64_t other = object.get_long("session_id");
        const bool known = other != m_session_id && m_server->sessions.knows(m_key->id(), other);
        tl::Object res = tl::layer().make(known ? "destroy_session_ok" : "destroy_session_none");
        res.set("session_id", other);
        co_await send_message(serialized(res), true, true);
        co_return;
    }
    if (name == "destroy_auth_key") {
        const std::int64_t key_id = m_key->id();
        co_await m_server->keys.forget(key_id);
        m_server->sessions.forget_key(key_id);
        co_await send_message(serialized(tl::layer().make("destroy_auth_key_ok")), false, true);
        logger()->info("MTProto: {} destroyed auth key {}", m_conn->peer(), hex_id(key_id));
        m_server->close_key(key_id);
        co_return;
    }
    if (name == "rpc_drop_answer") {
        const std::int64_t req = object.get_long("req_msg_id");
        const bool running = m_running.contains(req);
        if (running)
            m_dropped.insert(req);
        tl::Object res = tl::layer().make(running ? "rpc_answer_dropped_running" : "rpc_answer_unknown");
        co_await send_message(pack_rpc_result(env.msg_id, serialized(res)), true, true);
        co_return;
    }
    if (name == "ping" || name == "ping_delay_disconnect") {
        if (name == "ping_delay_disconnect")
            touch(std::chrono::seconds(std::max(1, object.get_int("disconnect_delay"))));
        tl::Object pong = tl::layer().make("pong");
        pong.set("msg_id", env.msg_id).set("ping_id", object.get_long("ping_id"));
        co_await send_message(serialized(pong), true, true);
        co_return;
    }
    if (name == "msgs_state_req") {
        tl::Object info = tl::layer().make("msgs_state_info");
        info.set("req_msg_id", env.msg_id)
            .set("info", tl::Bytes(std::string(object.get_list("msg_ids").size(), '\x01')));
        co_await send_message(serialized(info), true, true);
        co_return;
    }
    if (name == "get_future_salts") {
        const std::int64_t now = m_ids.now();
        tl::Object salt = tl::layer().make("future_salt");
        salt.set("valid_since", static_cast<std::int32_t>(now - 60))
            .set("valid_until", static_cast<std::int32_t>(now + 3600))
            .set("salt", m_server->salt_of(m_key->id()));
        tl::Object salts = tl::layer().make("future_salts");
        salts.set("req_msg_id", env.msg_id)
            .set("now", static_cast<std::int32_t>(now))
            .set("salts", tl::List{salt});
        co_await send_message(serialized(salts), true, true);
        co_return;
    }
    if (!object.combinator().is_function) {
        logger()->warn("MTProto: {} sent {}, which is no call: ignored", m_conn->peer(), name);
        co_return;
    }
    if (env.seqno % 2 == 0) {
        co_await send_bad_msg(env.msg_id, env.seqno, 34); // a call is content: its number must be odd
        co_return;
    }
    const tl::TypeRef* answer_as = nullptr;
    if (m_schema != &tl::layer()) {
        // Another layer's call: handled as the server's own, answered in the caller's layer.
        auto type = m_schema->answer_type(object);
        auto own = tl::translate(object, tl::layer());
        if (!type.ok() || !own.ok()) {
            logger()->warn("MTProto: {} sent {} that layer {} cannot carry",
                           m_conn->peer(),
                           name,
                           m_schema->layer());
            co_await send_message(
                pack_rpc_result(env.msg_id, error_body(400, "INPUT_METHOD_INVALID")), true, true);
            co_return;
        }
        answer_as = type.value();
        object = std::move(own).value();
    }
    co_await m_slots.acquire();
    ServerRequest request = unwrap(std::move(object), env.msg_id);
    request.answer_as = answer_as;
    m_tasks.spawn(run_request(std::move(request), container_id ? container_id : env.msg_id, env.seqno));
}

asio::awaitable<Result<tl::Object>> ServerConnection::read_message(const Envelope& env)
{
    // A client names its layer first thing; what it sends from then on is read in that layer.
    if (starts_with(env.body(), "invokeWithLayer") && env.size >= 8 && m_server->options.layer_schema) {
        const std::int32_t layer = get_le<std::int32_t>(env.body(), 4);
        const tl::Schema* named = m_server->options.layer_schema(layer);
        m_schema = named ? named : &tl::layer();
    }
    BlockingRunner* const runner = m_server->options.parse_runner;
    const tl::Schema& schema = *m_schema;
    if (!runner || (env.size < kParseAsideFrom && !starts_with(env.body(), "gzip_packed")))
        co_return read_object(env, schema, client_limits());
    std::function<Result<tl::Object>()> job = [env, &schema] {
        return read_object(env, schema, client_limits());
    };
    co_return co_await run_blocking<Result<tl::Object>>(*runner, std::move(job));
}

/// What the server keeps of an initConnection, which every later request of the connection carries: its
/// short texts (cut to 256 bytes) and numbers. The query goes on alone; the client's JSON params and proxy,
/// which can be as large as a message, are not kept.
static tl::Object described_connection(const tl::Object& init)
{
    constexpr std::size_t kKeptText = 256;
    tl::Object kept = init;
    for (const char* dropped : {"query", "params", "proxy"})
        if (kept.has(dropped))
            kept.fields()[field_index(kept, dropped)] = tl::Value();
    for (auto& field : kept.fields())
        if (field.is_bytes() && field.as_bytes().str().size() > kKeptText)
            field = tl::Value(tl::Bytes(std::string(field.as_bytes().str().substr(0, kKeptText))));
    return kept;
}

ServerRequest ServerConnection::unwrap(tl::Object call, std::int64_t msg_id)
{
    ServerRequest r{std::move(call), m_layer, {}, false, auth_key_id(), m_session_id, msg_id, nullptr};
    for (int depth = 0; depth < 8; ++depth) {
        const std::string_view name = r.query.name();
        if (name == "invokeWithLayer") {
            m_layer = r.query.get_int("layer");
            r.layer = m_layer;
        } else if (name == "initConnection") {
            m_init = described_connection(r.query);
        } else if (name == "invokeWithoutUpdates") {
            r.without_updates = true;
        } else if (name != "invokeAfterMsg" && name != "invokeAfterMsgs") {
            break;
        }
        tl::Object inner = std::move(r.query.at("query").as_object());
        r.query = std::move(inner);
    }
    r.init_connection = m_init;
    return r;
}

asio::awaitable<void>
ServerConnection::run_request(ServerRequest request, std::int64_t outer_id, std::int32_t seqno)
{
    const auto self = shared_from_this();

    struct Release
    {
        ServerConnection& c;
        std::int64_t msg_id;

        ~Release()
        {
            c.m_running.erase(msg_id);
            c.m_dropped.erase(msg_id);
            c.m_slots.release();
        }
    } release{*this, request.msg_id};
    m_running.insert(request.msg_id);

    try {
        const RequestFault fault = m_server->fault_hook ? m_server->fault_hook(request) : RequestFault::none;
        if (fault == RequestFault::drop_before) {
            close();
            co_return;
        }
        if (fault == RequestFault::seqno_too_low || fault == RequestFault::seqno_too_high) {
            co_await send_bad_msg(outer_id, seqno, fault == RequestFault::seqno_too_low ? 32 : 33);
            co_return;
        }
        if (fault == RequestFault::too_many_connections) {
            co_await close_with(-429);
            co_return;
        }
        if (fault == RequestFault::bad_server_salt) {
            const std::int64_t salt = random_long();
            m_server->live_keys[auth_key_id()].salt = salt;
            co_await m_server->keys.save_salt(auth_key_id(), salt);
            co_await send_bad_salt(outer_id, seqno);
            co_return;
        }
        ServerAnswer answer = ServerAnswer::error(500, "INTERNAL_SERVER_ERROR");
        try {
            answer = co_await m_server->handler.handle(request, self);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted)
                throw;
            logger()->error("MTProto: {} failed: {}", request.query.name(), e.what());
        } catch (const std::exception& e) {
            logger()->error("MTProto: {} failed: {}", request.query.name(), e.what());
        }
        if (fault == RequestFault::drop_after) {
            close();
            co_return;
        }
        if (m_dropped.contains(request.msg_id))
            co_return; // the client asked for no answer
        if (answer.result && request.answer_as) {
            auto theirs = tl::translate(*answer.result, *request.answer_as);
            if (theirs.ok()) {
                answer.result = std::move(theirs).value();
            } else {
                logger()->error("MTProto: the answer to {} has no form in layer {}: {}",
                                request.query.name(),
                                m_schema->layer(),
                                theirs.error().message);
                answer = ServerAnswer::error(500, "INTERNAL_SERVER_ERROR");
            }
        }
        if (answer.result) {
            auto type = request.answer_as ? Result<const tl::TypeRef*>(request.answer_as)
                                          : tl::layer().answer_type(request.query);
            // Serialized straight into the message after its rpc_result header, so a file part is copied
            // once on its way out.
            constexpr std::size_t kResultAt = kMessageHeadroom + 12;
            const bool file_part = answer.result->is_object() && answer.result->as_object().is("upload.file");
            // A file part's message is written into a pooled buffer with room for the part, its framing and
            // its padding, so it neither grows while written nor takes fresh pages.
            std::string message = BufferPool::shared().take_empty(
                file_part ? kResultAt + answer.result->as_object().get_bytes("bytes").size() + kMessageSlack : 0);
            message.assign(kMessageHeadroom, '\0');
            message += pack_rpc_result(request.msg_id, {});
            if (type.ok() && tl::write(message, *answer.result, *type.value()).ok()) {
                // File bytes go as they are, as Telegram sends them: media rarely shrinks, and deflating a
                // megabyte costs more than carrying it.
                const std::size_t gzip_from = m_server->options.gzip_from;
                if (!file_part && gzip_from != 0 && message.size() - kResultAt >= gzip_from) {
                    std::string packed = maybe_gzip(message.substr(kResultAt), gzip_from);
                    message.resize(kResultAt);
                    message += packed;
                }
                co_await send_sealed(std::move(message), true, true);
                co_return;
            }
            logger()->error("MTProto: the answer to {} does not fit its type", request.query.name());
            answer = ServerAnswer::error(500, "INTERNAL_SERVER_ERROR");
        }
        co_await send_message(
            pack_rpc_result(request.msg_id, error_body(answer.error_code, answer.error_message)), true, true);
    } catch (const ConnectionClosed&) {
        // The answer has nowhere to go; the client resends it on another connection.
    }
}

asio::awaitable<void> ServerConnection::send_message(std::string body, bool content, bool answer)
{
    body.insert(0, kMessageHeadroom, '\0');
    co_await send_sealed(std::move(body), content, answer);
}

asio::awaitable<void> ServerConnection::send_sealed(std::string message, bool content, bool answer)
{
    if (!is_open())
        throw ConnectionClosed("closed");
    const std::int32_t seqno = content ? 2 * m_content_sent++ + 1 : 2 * m_content_sent;
    const MessageHeader header{
        m_server->salt_of(m_key->id()), m_session_id, m_ids.next_server(answer), seqno};
    const std::shared_ptr<AsyncEvent> before = std::exchange(m_last_sent, std::make_shared<AsyncEvent>());
    const SetOnExit sent{m_last_sent};
    BlockingRunner* const runner = m_server->options.parse_runner;
    if (runner && message.size() >= kSealAsideFrom) {
        std::function<std::string()> job = [key = *m_key, header, m = std::move(message)]() mutable {
            seal_message(key, Sender::server, header, m);
            return std::move(m);
        };
        message = co_await run_blocking<std::string>(*runner, std::move(job));
    } else {
        seal_message(*m_key, Sender::server, header, message);
    }
    if (before)
        co_await before->wait();
    co_await m_conn->send_in_place(message);
    BufferPool::shared().give_back(std::move(message));
}

asio::awaitable<void>
ServerConnection::send_bad_msg(std::int64_t bad_id, std::int32_t seqno, std::int32_t code)
{
    tl::Object bad = tl::layer().make("bad_msg_notification");
    bad.set("bad_msg_id", bad_id).set("bad_msg_seqno", seqno).set("error_code", code);
    co_await send_message(serialized(bad), false, true);
}

asio::awaitable<void> ServerConnection::send_bad_salt(std::int64_t bad_id, std::int32_t seqno)
{
    tl::Object bad = tl::layer().make("bad_server_salt");
    bad.set("bad_msg_id", bad_id)
        .set("bad_msg_seqno", seqno)
        .set("error_code", 48)
        .set("new_server_salt", m_server->salt_of(m_key->id()));
    co_await send_message(serialized(bad), false, true);
}

} // namespace

asio::awaitable<void> detail::ServerState::accept_loop()
{
    const auto self = shared_from_this();
    while (!stopping) {
        tcp::socket socket(executor);
        auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (stopping || ec == asio::error::operation_aborted)
                co_return;
            logger()->warn("MTProto server: accept failed: {}", ec.message());
            continue;
        }
        live.remove_if([](const std::weak_ptr<ServerConnection>& w) { return w.expired(); });
        boost::system::error_code remote_ec;
        std::string address = socket.remote_endpoint(remote_ec).address().to_string();
        if (remote_ec)
            continue; // gone already
        if (live.size() >= options.max_connections && !close_oldest_half_open({})) {
            logger()->warn("MTProto server: {} connections open: refusing another", live.size());
            continue; // the socket closes as it leaves scope
        }
        std::size_t half_open = 0;
        for (const auto& weak : live) {
            if (auto conn = weak.lock(); conn && conn->half_open() && conn->address() == address)
                ++half_open;
        }
        if (half_open >= options.max_half_open_per_address)
            (void)close_oldest_half_open(address);
        auto conn = std::make_shared<ServerConnection>(self, std::move(address));
        live.push_back(conn);
        tasks.spawn(conn->run(std::move(socket)));
    }
}

bool detail::ServerState::close_oldest_half_open(const std::string& address)
{
    for (const auto& weak : live) {
        auto conn = weak.lock();
        if (conn && conn->half_open() && (address.empty() || conn->address() == address)) {
            logger()->debug("MTProto server: closing a connection of {} that made no key yet", conn->address());
            conn->close();
            return true;
        }
    }
    return false;
}

void detail::ServerState::close_all()
{
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (const auto& weak : live) {
        if (auto conn = weak.lock())
            conn->close();
    }
}

void detail::ServerState::close_key(std::int64_t key_id)
{
    for (const auto& weak : live) {
        if (auto conn = weak.lock(); conn && conn->auth_key_id() == key_id)
            conn->close();
    }
}

asio::awaitable<std::optional<StoredKey>> MemoryAuthKeyStore::find(std::int64_t key_id)
{
    const auto it = m_keys.find(key_id);
    if (it == m_keys.end())
        co_return std::nullopt;
    co_return it->second;
}

asio::awaitable<void> MemoryAuthKeyStore::save(StoredKey key)
{
    const std::int64_t id = key.key.id();
    m_keys.insert_or_assign(id, std::move(key));
    co_return;
}

asio::awaitable<void> MemoryAuthKeyStore::save_salt(std::int64_t key_id, std::int64_t salt)
{
    if (const auto it = m_keys.find(key_id); it != m_keys.end())
        it->second.salt = salt;
    co_return;
}

asio::awaitable<void> MemoryAuthKeyStore::forget(std::int64_t key_id)
{
    m_keys.erase(key_id);
    co_return;
}

void MemoryAuthKeyStore::put(const AuthKey& key)
{
    m_keys.insert_or_assign(key.id(), StoredKey{key, random_long()});
}

void MemoryAuthKeyStore::revoke(std::int64_t key_id)
{
    m_keys.erase(key_id);
}

std::size_t MemoryAuthKeyStore::size() const
{
    return m_keys.size();
}

MtprotoServer::MtprotoServer(asio::any_io_executor executor,
                             ServerOptions options,
                             const RsaPrivateKey& key,
                             AuthKeyStore& keys,
                             RequestHandler& handler,
                             Clock& clock)
    : m_state(std::make_shared<detail::ServerState>(
          std::move(executor), std::move(options), key, keys, handler, clock))
{}

MtprotoServer::~MtprotoServer()
{
    m_state->close_all();
}

Result<void> MtprotoServer::start()
{
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(m_state->clock.system_now().time_since_epoch()).count();
    const std::int64_t whole = since_epoch / 1'000'000'000;
    const std::int64_t part = since_epoch % 1'000'000'000;
    m_state->started_msg_id = (whole << 32) | ((part << 32) / 1'000'000'000);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(m_state->options.address, ec);
    if (ec)
        return Error(ErrorCode::invalid_argument, "not an address: " + m_state->options.address);
    const tcp::endpoint endpoint(address, m_state->options.port);
    auto& acceptor = m_state->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor.close();
        return Error(ErrorCode::unavailable,
                     "cannot listen on " + m_state->options.address + ":" +
                         std::to_string(m_state->options.port) + ": " + ec.message());
    }
    m_state->tasks.spawn(m_state->accept_loop());
    return ok_result();
}

asio::awaitable<void> MtprotoServer::stop()
{
    m_state->close_all();
    co_await m_state->tasks.join();
}

std::uint16_t MtprotoServer::port() const
{
    boost::system::error_code ec;
    const auto ep = m_state->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

std::size_t MtprotoServer::connections() const
{
    std::size_t n = 0;
    for (const auto& weak : m_state->live)
        n += weak.expired() ? 0 : 1;
    return n;
}

void MtprotoServer::set_fault_hook(FaultHook hook)
{
    m_state->fault_hook = std::move(hook);
}

void MtprotoServer::drop_after_packets(std::size_t packets)
{
    m_state->drop_countdown = packets;
}

void MtprotoServer::close_key(std::int64_t key_id)
{
    m_state->close_key(key_id);
}

} // namespace qv::mtproto::net
