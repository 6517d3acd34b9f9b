#include "mtproto/net/client_session.h"

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "mtproto/errors.h"
#include "mtproto/net/connection.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/detail/race.h"
#include "mtproto/net/envelope.h"
#include "mtproto/net/key_exchange.h"
#include "mtproto/net/msg_ids.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"

namespace qv::mtproto::net {

namespace asio = boost::asio;
using ::mtproto::ClientError;
using ::mtproto::RpcError;

namespace {

// A batch stays well under what one encrypted message may carry; a larger call goes alone.
constexpr std::size_t kBatchBytes = 512 * 1024;
constexpr std::size_t kMaxAcksPerMessage = 8192;
// A call refused this often for salt, time or sequence reasons is failed instead of resent forever.
constexpr int kMaxServiceResends = 10;
// How far a sequence count the server called too low (32) or too high (33) is moved, in content messages.
constexpr std::int32_t kSeqnoStepUp = 64;
constexpr std::int32_t kSeqnoStepDown = 16;
// Messages at least this long (file parts) are decrypted on the crypto runner, up to kDecryptingAtOnce of
// them at once, while the session reads the next ones: a download then is not held to one core.
constexpr std::size_t kDecryptAsideFrom = 64 * 1024;
constexpr std::size_t kDecryptingAtOnce = 4;
// Messages at least this long (upload parts) are sealed on the crypto runner, up to kSealingAhead of them
// at once, and still leave in the order of their ids: an upload then is not held to one core either.
constexpr std::size_t kSealOnRunnerFrom = 64 * 1024;
constexpr std::size_t kSealingAhead = 3;

std::shared_ptr<qv::log::Logger> logger()
{
    return qv::log::get("mtproto.network");
}

std::string serialized_body(const tl::Object& object)
{
    auto bytes = tl::serialize(object);
    if (!bytes.ok())
        throw std::invalid_argument(bytes.error().message);
    return std::move(bytes).value();
}

struct Request
{
    Request(tl::Object c, const tl::TypeRef* type)
        : call(std::move(c))
        , answer_type(type)
        , method(call.name())
    {}

    tl::Object call;
    const tl::TypeRef* answer_type;
    std::string method;
    int retries = 0;
    int service_resends = 0;
    std::int64_t msg_id = 0;
    bool finished = false;
    std::optional<tl::Value> value;
    std::exception_ptr error;
    AsyncEvent done;
};

using RequestPtr = std::shared_ptr<Request>;

/// A received message on its way to being handled: decrypted at once, or on the crypto runner.
struct Opening
{
    AsyncEvent done;
    std::optional<Result<DecryptedMessage>> message;
};

/// A message on its way out: sealed at once, or on the crypto runner.
struct Sealing
{
    AsyncEvent done;
    MessageHeader header{};
    std::string message; // sealed once done; empty when sealing failed
};

/// The messages of one connection between the coroutine that reads them and the one that handles them,
/// in the order they came.
struct Inbox
{
    std::deque<std::shared_ptr<Opening>> queue;
    AsyncEvent arrived;
    AsyncSemaphore aside{kDecryptingAtOnce};
    std::exception_ptr ended; // why reading stopped, once it has
};

/// Messages whose time is not checked: they exist to tell the client its clock or salt is wrong.
bool time_exempt(std::string_view body)
{
    return starts_with(body, "bad_server_salt") || starts_with(body, "bad_msg_notification");
}

} // namespace

struct ClientSession::State : std::enable_shared_from_this<State>
{
    State(asio::any_io_executor ex,
          ClientSessionOptions opts,
          std::optional<AuthKey> k,
          ClientSessionEvents ev,
          Clock& c)
        : executor(std::move(ex))
        , options(std::move(opts))
        , events(std::move(ev))
        , clock(c)
        , key(std::move(k))
        , ids(c)
        , tasks(executor, "mtproto session")
    {
        if (options.layer == 0)
            options.layer = tl::layer().layer();
    }

    asio::any_io_executor executor;
    ClientSessionOptions options;
    ClientSessionEvents events;
    Clock& clock;
    std::optional<AuthKey> key;
    MessageIds ids;
    std::int64_t salt = 0;
    std::int64_t session_id = 0;
    std::int32_t content_sent = 0;
    SeenIds seen;
    std::unique_ptr<Connection> conn;
    bool connected = false;
    bool supervising = false;
    bool closing = false;
    bool initialised = false; // an answer arrived on this connection: initConnection was taken
    std::deque<RequestPtr> queue;
    std::map<std::int64_t, RequestPtr> sent;
    std::map<std::int64_t, std::vector<std::int64_t>> containers;
    std::vector<std::int64_t> acks;
    std::vector<std::string> service_out;
    AsyncEvent wake;
    std::chrono::steady_clock::time_point last_received{};
    std::chrono::steady_clock::time_point ack_due{};
    std::chrono::steady_clock::time_point last_ping{};
    bool ping_outstanding = false;
    std::optional<std::int32_t> fatal_code; // a transport error that ends the session
    std::chrono::milliseconds flood_backoff{0}; // the last wait after -429, 0 once answered again
    // The buffers of the last messages sent, kept for the next calls' bodies: a half-megabyte part then
    // costs no fresh allocation. Two: one is written while the next is sealed.
    std::vector<std::string> spares;

    // A call serialized for a message it did not fit in, kept for the next one while it is still first in
    // the queue with the same wrapping.
    struct Carried
    {
        RequestPtr req;
        bool initialised = false;
        std::string body;
    };

    std::optional<Carried> carried;
    TaskGroup tasks;

    std::string where() const
    {
        return options.label.empty() ? options.host + ":" + std::to_string(options.port) : options.label;
    }

    asio::awaitable<void> open_with_retries();
    asio::awaitable<void> open_once();
    asio::awaitable<void> exchange_keys(Connection& c);
    asio::awaitable<void> supervise();
    asio::awaitable<void> reader();
    /// Throws ConnectionClosed for a transport error (after its back-off); returns for anything else.
    asio::awaitable<void> check_transport_error(const std::string& payload);
    void on_message(Result<DecryptedMessage> message);
    asio::awaitable<void> receive_into(std::shared_ptr<Inbox> inbox);
    asio::awaitable<void> open_aside(std::shared_ptr<Inbox> inbox,
                                     std::shared_ptr<Opening> opening,
                                     AuthKey auth_key,
                                     std::string payload,
                                     bool padded);
    asio::awaitable<void> handle_from(std::shared_ptr<Inbox> inbox);
    asio::awaitable<void> writer();
    /// The next message to send, sealed: waiting acks, service messages and queued calls (nullopt when
    /// there is nothing to send).
    std::optional<std::string> next_message();
    /// next_message before sealing: the header and the message with its headroom.
    std::optional<std::pair<MessageHeader, std::string>> next_unsealed();
    /// The writer with the crypto runner: large messages sealed aside, several at once, sent in order.
    asio::awaitable<void> write_sealing_aside();
    asio::awaitable<void> seal_aside(std::shared_ptr<Sealing> sealing, AuthKey auth_key);
    asio::awaitable<void> keepalive();

    void handle(const Envelope& env, bool top);
    void on_rpc_result(const Envelope& env);
    void on_service(tl::Object object, const Envelope& env);
    void resend(std::int64_t bad_id, const char* why);
    void move_to_new_session(const char* why);
    void requeue(const RequestPtr& req, bool front);
    void finish(const RequestPtr& req, tl::Value value);
    void fail(const RequestPtr& req, std::exception_ptr error);
    void fail_all(const std::exception_ptr& error);
    void abandon(const RequestPtr& req);
    void new_session();
    std::string wrapped(const Request& req);

    /// Acks go out with the next message, at the latest ack_delay after the first one waiting.
    void add_ack(std::int64_t msg_id)
    {
        if (acks.empty())
            ack_due = clock.steady_now() + options.ack_delay;
        acks.push_back(msg_id);
        wake.set();
    }

    void enqueue_service(const tl::Object& object)
    {
        service_out.push_back(serialized_body(object));
        wake.set();
    }
};

// ---- connecting --------------------------------------------------------------------------------------

asio::awaitable<void> ClientSession::State::open_with_retries()
{
    const int attempts = std::max(1, options.connection_retries);
    // Doubling waits: a data centre that is down is not hammered, and a loop never spins.
    auto delay = std::max(options.retry_delay, std::chrono::milliseconds(1));
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (closing)
            throw ClientError::disconnected();
        try {
            co_await open_once();
            co_return;
        } catch (const ConnectionClosed& e) {
            logger()->warn("MTProto: connection to {} failed (attempt {} of {}): {}",
                           where(),
                           attempt,
                           attempts,
                           e.what());
        }
        if (attempt < attempts) {
            co_await clock.sleep_for(delay);
            delay = std::min(delay * 2, std::max(options.max_retry_delay, options.retry_delay));
        }
    }
    throw ClientError::connect_failed(attempts);
}

asio::awaitable<void> ClientSession::State::open_once()
{
    const std::int32_t dc = inner_data_dc(options.dc_id, options.test_dc, options.media_only);
    auto transport = Transport::client(options.framing, options.obfuscated, static_cast<std::int16_t>(dc));
    if (!transport.ok())
        throw ConnectionClosed(transport.error().message);
    std::unique_ptr<Connection> c = co_await Connection::dial(
        options.host, options.port, std::move(transport).value(), options.connect_timeout);
    if (!key) {
        const std::size_t first =
            co_await detail::race(exchange_keys(*c), clock.sleep_for(options.connect_timeout));
        if (first == 1)
            throw ConnectionClosed("the key exchange timed out");
    }
    conn = std::move(c);
    new_session();
    fatal_code.reset();
    connected = true;
    initialised = false;
    ping_outstanding = false;
    last_received = last_ping = clock.steady_now();
    logger()->info("MTProto: connected to {} ({})", where(), framing_name(options.framing));
}

asio::awaitable<void> ClientSession::State::exchange_keys(Connection& c)
{
    ClientKeyExchange kx(
        options.server_keys, inner_data_dc(options.dc_id, options.test_dc, options.media_only), clock);
    tl::Object request = kx.start();
    for (;;) {
        co_await c.send(plain_message(ids.next_client(), serialized_body(request)));
        const std::string payload = co_await c.receive();
        if (const auto code = transport_error_code(payload))
            throw ConnectionClosed("the server answered the key exchange with transport error " +
                                   std::to_string(*code));
        auto plain = parse_plain_message(payload, c.transport().trailing_padding());
        if (!plain.ok())
            throw ConnectionClosed(plain.error().message);
        auto answer = tl::parse(tl::layer(), "Object", std::make_shared<const std::string>(plain->body));
        if (!answer.ok() || !answer->is_object())
            throw ConnectionClosed("an unreadable key exchange answer");
        auto next = kx.on_answer(answer->as_object());
        if (!next.ok())
            throw ConnectionClosed(next.error().message);
        if (!next.value())
            break;
        request = std::move(*next.value());
    }
    KeyExchangeResult result = kx.take_result();
    salt = result.server_salt;
    ids.set_offset(result.time_offset);
    key = std::move(result.auth_key);
    logger()->info("MTProto: agreed a new auth key with {}", where());
    if (events.on_auth_key)
        events.on_auth_key(*key);
}

void ClientSession::State::new_session()
{
    session_id = random_long();
    content_sent = 0;
    seen.clear();
    ids.restart();
}

void ClientSession::State::move_to_new_session(const char* why)
{
    new_session();
    std::vector<RequestPtr> in_flight;
    for (auto& [id, req] : sent)
        in_flight.push_back(req);
    sent.clear();
    containers.clear();
    // The last sent first, so that the queue keeps their order.
    std::sort(in_flight.begin(), in_flight.end(), [](const RequestPtr& a, const RequestPtr& b) {
        return a->msg_id > b->msg_id;
    });
    for (const RequestPtr& req : in_flight) {
        if (++req->service_resends > kMaxServiceResends) {
            fail(req,
                 std::make_exception_ptr(ClientError::unexpected_answer(std::string("the server refused ") +
                                                                        req->method + " too often: " + why)));
            continue;
        }
        requeue(req, true);
    }
}

asio::awaitable<void> ClientSession::State::supervise()
{
    const auto self = shared_from_this();
    supervising = true;
    for (;;) {
        std::string reason = "closed";
        try {
            // Whichever ends first ends the connection; the others are cancelled.
            co_await detail::race(reader(), [this]() -> asio::awaitable<void> {
                co_await detail::race(writer(), keepalive());
            }());
        } catch (const ConnectionClosed& e) {
            reason = e.what();
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted && closing)
                break;
            reason = e.what();
        } catch (const std::exception& e) {
            // Our own fault; the connection is given up like a broken one rather than left stuck.
            logger()->error("MTProto: the session with {} failed: {}", where(), e.what());
            reason = e.what();
        }
        connected = false;
        if (conn)
            conn->close();
        if (closing)
            break;
        logger()->warn("MTProto: lost the connection to {}: {}", where(), reason);
        if (fatal_code) {
            fail_all(std::make_exception_ptr(ClientError::invalid_buffer(*fatal_code)));
            break;
        }
        // What was sent and not answered goes out again on the next connection, within its retries.
        std::vector<RequestPtr> unanswered;
        for (auto& [id, req] : sent)
            unanswered.push_back(req);
        sent.clear();
        containers.clear();
        for (auto it = unanswered.rbegin(); it != unanswered.rend(); ++it) {
            if (++(*it)->retries > options.request_retries)
                fail(*it, std::make_exception_ptr(ClientError::connection_lost()));
            else
                requeue(*it, true);
        }
        try {
            co_await open_with_retries();
        } catch (const ClientError& e) {
            fail_all(std::current_exception());
            break;
        }
    }
    supervising = false;
}

// ---- receiving ---------------------------------------------------------------------------------------

asio::awaitable<void> ClientSession::State::reader()
{
    if (options.crypto_runner) {
        // Reading and handling side by side: large messages are decrypted aside while the next ones are
        // read, and every message is still checked and handled in the order it came.
        auto inbox = std::make_shared<Inbox>();
        co_await detail::both(receive_into(inbox), handle_from(inbox));
        co_return;
    }
    for (;;) {
        std::string payload = co_await conn->receive();
        last_received = clock.steady_now();
        ping_outstanding = false;
        co_await check_transport_error(payload);
        on_message(decrypt_message_in_place(
            *key, Sender::server, std::move(payload), conn->transport().trailing_padding()));
    }
}

asio::awaitable<void> ClientSession::State::check_transport_error(const std::string& payload)
{
    const auto code = transport_error_code(payload);
    if (!code)
        co_return;
    if (*code == -404) {
        logger()->warn("MTProto: {} no longer knows this auth key (-404): making a new one", where());
        key.reset();
        if (events.on_auth_key_lost)
            events.on_auth_key_lost();
    } else if (*code == -444) {
        fatal_code = *code;
    } else {
        // -429 and the rest: back off, twice as long as last time until an answer comes, whatever
        // connection it comes on.
        flood_backoff = flood_backoff.count() == 0
                            ? options.retry_delay
                            : std::min(flood_backoff * 2, std::max(options.max_retry_delay, options.retry_delay));
        logger()->warn("MTProto: {} answered transport error {}: waiting {} ms",
                       where(),
                       *code,
                       flood_backoff.count());
        co_await clock.sleep_for(flood_backoff);
    }
    throw ConnectionClosed("transport error " + std::to_string(*code));
}

void ClientSession::State::on_message(Result<DecryptedMessage> message)
{
    if (!message.ok()) {
        logger()->warn("MTProto: dropped a packet from {}: {}", where(), message.error().message);
        return;
    }
    const MessageHeader& h = message->header;
    const Envelope env = envelope_of(*message);
    if (h.session_id != session_id) {
        logger()->warn("MTProto: dropped a packet from {}: another session", where());
        return;
    }
    if (h.msg_id % 2 == 0) {
        logger()->warn("MTProto: dropped a packet from {}: an even server msg_id", where());
        return;
    }
    if (check_msg_id_time(h.msg_id, ids.now()) != MsgIdTime::ok && !time_exempt(env.body())) {
        logger()->warn("MTProto: dropped a packet from {}: its msg_id is out of the time window", where());
        return;
    }
    if (!seen.insert(h.msg_id)) {
        logger()->warn("MTProto: dropped a packet from {}: a repeated msg_id", where());
        return;
    }
    handle(env, true);
}

asio::awaitable<void> ClientSession::State::receive_into(std::shared_ptr<Inbox> inbox)
{
    try {
        for (;;) {
            std::string payload = co_await conn->receive();
            last_received = clock.steady_now();
            ping_outstanding = false;
            co_await check_transport_error(payload);
            const bool padded = conn->transport().trailing_padding();
            auto opening = std::make_shared<Opening>();
            inbox->queue.push_back(opening);
            inbox->arrived.set();
            if (payload.size() >= kDecryptAsideFrom) {
                co_await inbox->aside.acquire();
                tasks.spawn(open_aside(inbox, opening, *key, std::move(payload), padded));
            } else {
                opening->message = decrypt_message_in_place(*key, Sender::server, std::move(payload), padded);
                opening->done.set();
            }
        }
    } catch (...) {
        // What came before the end is still handled; then the handler ends the same way.
        inbox->ended = std::current_exception();
        inbox->arrived.set();
    }
}

asio::awaitable<void> ClientSession::State::open_aside(std::shared_ptr<Inbox> inbox,
                                                       std::shared_ptr<Opening> opening,
                                                       AuthKey auth_key,
                                                       std::string payload,
                                                       bool padded)
{
    const auto self = shared_from_this(); // the job may outlive the session's owner
    struct Release
    {
        Inbox& inbox;

        ~Release() { inbox.aside.release(); }
    } release{*inbox};
    std::function<Result<DecryptedMessage>()> job = [&auth_key, &payload, padded] {
        return decrypt_message_in_place(auth_key, Sender::server, std::move(payload), padded);
    };
    try {
        opening->message = co_await run_blocking<Result<DecryptedMessage>>(*options.crypto_runner, std::move(job));
    } catch (const std::exception& e) {
        opening->message = Result<DecryptedMessage>(Error(ErrorCode::unavailable, e.what()));
    }
    opening->done.set();
}

asio::awaitable<void> ClientSession::State::handle_from(std::shared_ptr<Inbox> inbox)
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
            const std::shared_ptr<Opening> opening = inbox->queue.front();
            co_await opening->done.wait();
            inbox->queue.pop_front();
            on_message(std::move(*opening->message));
        }
    } catch (...) {
        // The reading coroutine ends with the connection.
        if (!inbox->ended && conn)
            conn->close();
        throw;
    }
}

void ClientSession::State::handle(const Envelope& env, bool top)
{
    if (env.seqno % 2 == 1)
        add_ack(env.msg_id);
    const std::string_view body = env.body();
    if (top && starts_with(body, "msg_container")) {
        auto inner = unpack_container(env);
        if (!inner.ok()) {
            logger()->warn("MTProto: dropped a container from {}: {}", where(), inner.error().message);
            return;
        }
        const std::int64_t now = ids.now();
        for (const Envelope& e : inner.value()) {
            // Each message inside comes before its container and is held to the time window of one sent
            // alone; a replayed container cannot smuggle an old message in.
            const bool timely = check_msg_id_time(e.msg_id, now) == MsgIdTime::ok || time_exempt(e.body());
            if (e.msg_id % 2 == 0 || e.msg_id >= env.msg_id || !timely || !seen.insert(e.msg_id)) {
                logger()->warn("MTProto: dropped a message of a container from {}", where());
                continue;
            }
            handle(e, false);
        }
        return;
    }
    if (starts_with(body, "rpc_result")) {
        on_rpc_result(env);
        return;
    }
    auto read = read_object(env);
    if (!read.ok()) {
        logger()->warn("MTProto: dropped a message from {}: {}", where(), read.error().message);
        return;
    }
    on_service(std::move(read).value(), env);
}

void ClientSession::State::on_rpc_result(const Envelope& env)
{
    auto frame = unpack_rpc_result(env);
    if (!frame.ok()) {
        logger()->warn("MTProto: dropped an answer from {}: {}", where(), frame.error().message);
        return;
    }
    const auto it = sent.find(frame->req_msg_id);
    if (it == sent.end()) {
        logger()->debug("MTProto: an answer from {} to no waiting call", where());
        return;
    }
    const RequestPtr req = it->second;
    sent.erase(it);
    initialised = true;
    flood_backoff = std::chrono::milliseconds(0);
    const Envelope& result = frame->result;
    const auto read_as = [&](const tl::TypeRef& type) -> Result<tl::Value> {
        tl::Reader reader(tl::layer(), result.buffer, result.offset, result.size, {}, result.budget);
        QV_TRY(tl::Value value, reader.read(type));
        if (reader.remaining() != 0)
            return Error(ErrorCode::invalid_argument, "bytes after the answer");
        return value;
    };
    static const tl::TypeRef* error_type = tl::layer().type("RpcError").value();
    auto value =
        starts_with(result.body(), "rpc_error") ? Result<tl::Value>(Error{}) : read_as(*req->answer_type);
    if (!value.ok()) {
        // An rpc_error, possibly gzip_packed.
        auto error = read_as(*error_type);
        if (error.ok() && error->is_object() && error->as_object().is("rpc_error")) {
            const tl::Object& e = error->as_object();
            const std::int32_t code = e.get_int("error_code");
            if ((code == 500 || code == -503) && req->retries < options.request_retries) {
                ++req->retries;
                logger()->warn(
                    "MTProto: {} answered {} with {}: sending it again", where(), req->method, code);
                requeue(req, true);
                return;
            }
            fail(req,
                 std::make_exception_ptr(
                     RpcError(code, std::string(e.get_str("error_message")), req->method)));
            return;
        }
        logger()->warn(
            "MTProto: unreadable answer to {} from {}: {}", req->method, where(), value.error().message);
        fail(req, std::make_exception_ptr(ClientError::unexpected_answer("to " + req->method)));
        return;
    }
    finish(req, std::move(value).value());
}

void ClientSession::State::on_service(tl::Object object, const Envelope& env)
{
    const std::string_view name = object.name();
    if (name == "bad_server_salt") {
        salt = object.get_long("new_server_salt");
        resend(object.get_long("bad_msg_id"), "bad_server_salt");
    } else if (name == "bad_msg_notification") {
        const std::int32_t code = object.get_int("error_code");
        const std::int64_t bad = object.get_long("bad_msg_id");
        if (code == 16 || code == 17) {
            ids.sync_to(env.msg_id);
            logger()->warn("MTProto: the clock differs from {} by {} s: corrected", where(), ids.offset());
            if (ids.runs_ahead()) {
                // The ids sent run past the corrected clock, and ids never go back within a session: the
                // calls in flight move to a new one.
                move_to_new_session("a msg_id out of the server's time window");
            } else {
                resend(bad, "a msg_id out of the server's time window");
            }
        } else if (code == 32 || code == 33) {
            // The server's count of our content messages differs from ours: step ours past (32) or back
            // (33) within the session, so the calls in flight keep their answers.
            content_sent = code == 32 ? content_sent + kSeqnoStepUp : std::max(0, content_sent - kSeqnoStepDown);
            resend(bad, "a sequence number out of order");
        } else if (code == 48) {
            resend(bad, "a wrong salt");
        } else {
            const auto error = std::make_exception_ptr(
                ClientError::unexpected_answer("bad_msg_notification " + std::to_string(code)));
            std::vector<std::int64_t> ids_to_fail{bad};
            if (const auto c = containers.find(bad); c != containers.end())
                ids_to_fail = c->second;
            for (const std::int64_t id : ids_to_fail) {
                if (const auto s = sent.find(id); s != sent.end())
                    fail(s->second, error);
            }
        }
    } else if (name == "new_session_created") {
        salt = object.get_long("server_salt");
        if (events.on_new_session)
            events.on_new_session();
    } else if (name == "msgs_state_req" || name == "msg_resend_req") {
        tl::Object info = tl::layer().make("msgs_state_info");
        info.set("req_msg_id", env.msg_id)
            .set("info", tl::Bytes(std::string(object.get_list("msg_ids").size(), '\x01')));
        enqueue_service(info);
    } else if (name == "msg_detailed_info" || name == "msg_new_detailed_info") {
        add_ack(object.get_long("answer_msg_id"));
    } else if (name == "pong" || name == "msgs_ack" || name == "future_salts" ||
               name == "destroy_session_ok" || name == "destroy_session_none" || name == "msgs_all_info" ||
               name == "msgs_state_info") {
        // Nothing to do: traffic itself keeps the connection alive.
    } else if (events.on_update) {
        events.on_update(std::move(object));
    }
}

void ClientSession::State::resend(std::int64_t bad_id, const char* why)
{
    std::vector<std::int64_t> ids_to_resend{bad_id};
    if (const auto c = containers.find(bad_id); c != containers.end()) {
        ids_to_resend = c->second;
        containers.erase(c);
    }
    for (auto it = ids_to_resend.rbegin(); it != ids_to_resend.rend(); ++it) {
        const auto s = sent.find(*it);
        if (s == sent.end())
            continue;
        const RequestPtr req = s->second;
        sent.erase(s);
        if (++req->service_resends > kMaxServiceResends) {
            fail(req,
                 std::make_exception_ptr(ClientError::unexpected_answer(std::string("the server refused ") +
                                                                        req->method + " too often: " + why)));
            continue;
        }
        logger()->debug("MTProto: sending {} again: {}", req->method, why);
        requeue(req, true);
    }
}

// ---- sending -----------------------------------------------------------------------------------------

/// The call with its wrappers, serialized after kMessageHeadroom bytes, so that a message of this call alone
/// is sealed and sent in place.
std::string ClientSession::State::wrapped(const Request& req)
{
    tl::Object call = req.call;
    const auto& layer = tl::layer();
    if (!options.receive_updates) {
        tl::Object w = layer.make("invokeWithoutUpdates");
        w.set("query", std::move(call));
        call = std::move(w);
    }
    if (!initialised) {
        const ConnectionProfile& p = options.profile;
        tl::Object init = layer.make("initConnection");
        init.set("api_id", p.api_id)
            .set("device_model", p.device_model)
            .set("system_version", p.system_version)
            .set("app_version", p.app_version)
            .set("system_lang_code", p.system_lang_code)
            .set("lang_pack", p.lang_pack)
            .set("lang_code", p.lang_code)
            .set("query", std::move(call));
        tl::Object w = layer.make("invokeWithLayer");
        w.set("layer", options.layer).set("query", std::move(init));
        call = std::move(w);
    }
    std::string out;
    if (!spares.empty()) {
        out = std::move(spares.back());
        spares.pop_back();
    }
    out.assign(kMessageHeadroom, '\0');
    if (auto written = tl::write(out, call); !written.ok())
        throw std::invalid_argument(written.error().message);
    return out;
}

asio::awaitable<void> ClientSession::State::writer()
{
    if (options.crypto_runner) {
        co_await write_sealing_aside();
        co_return;
    }
    for (;;) {
        if (queue.empty() && service_out.empty()) {
            // Acks alone wait until ack_delay after the first of them, so that they can ride along with
            // the next call; anything else goes out at once.
            if (acks.empty()) {
                co_await wake.wait();
                wake.clear();
                continue;
            }
            const auto now = clock.steady_now();
            if (now < ack_due) {
                (void)co_await wake.wait_for(clock, ack_due - now);
                wake.clear();
                continue;
            }
        }
        wake.clear();
        std::optional<std::string> message = next_message();
        while (message) {
            std::optional<std::string> following;
            if (!queue.empty() || !service_out.empty()) {
                // The next message is sealed while this one drains into the socket, so that the peer
                // reads and decrypts one while this side encrypts the other.
                auto seal_following = [this, &following]() -> asio::awaitable<void> {
                    following = next_message();
                    co_return;
                };
                co_await detail::both(conn->send_in_place(*message), seal_following());
            } else {
                co_await conn->send_in_place(*message);
            }
            if (spares.size() < 2)
                spares.push_back(std::move(*message));
            message = std::move(following);
        }
        if (!queue.empty())
            wake.set();
    }
}

asio::awaitable<void> ClientSession::State::write_sealing_aside()
{
    std::deque<std::shared_ptr<Sealing>> line; // in the order of their ids
    const auto fill = [this, &line] {
        while (line.size() < kSealingAhead) {
            auto next = next_unsealed();
            if (!next)
                return;
            auto sealing = std::make_shared<Sealing>();
            sealing->header = next->first;
            sealing->message = std::move(next->second);
            line.push_back(sealing);
            if (sealing->message.size() >= kSealOnRunnerFrom) {
                tasks.spawn(seal_aside(sealing, *key));
            } else {
                seal_message(*key, Sender::client, sealing->header, sealing->message);
                sealing->done.set();
            }
        }
    };
    for (;;) {
        if (line.empty() && queue.empty() && service_out.empty()) {
            if (acks.empty()) {
                co_await wake.wait();
                wake.clear();
                continue;
            }
            const auto now = clock.steady_now();
            if (now < ack_due) {
                (void)co_await wake.wait_for(clock, ack_due - now);
                wake.clear();
                continue;
            }
        }
        wake.clear();
        fill();
        if (line.empty())
            continue;
        const std::shared_ptr<Sealing> front = line.front();
        co_await front->done.wait();
        line.pop_front();
        if (front->message.empty())
            throw ConnectionClosed("a message could not be sealed");
        fill(); // the next ones are sealed while this one drains into the socket
        co_await conn->send_in_place(front->message);
        if (spares.size() < 2)
            spares.push_back(std::move(front->message));
    }
}

asio::awaitable<void>
ClientSession::State::seal_aside(std::shared_ptr<Sealing> sealing, AuthKey auth_key)
{
    const auto self = shared_from_this(); // the job may outlive the session's owner
    std::function<void()> job = [&auth_key, &sealing] {
        seal_message(auth_key, Sender::client, sealing->header, sealing->message);
    };
    try {
        co_await options.crypto_runner->run(std::move(job));
    } catch (const std::exception& e) {
        logger()->warn("MTProto: sealing a message for {} failed: {}", where(), e.what());
        sealing->message.clear();
    }
    sealing->done.set();
}

std::optional<std::string> ClientSession::State::next_message()
{
    auto next = next_unsealed();
    if (!next)
        return std::nullopt;
    seal_message(*key, Sender::client, next->first, next->second);
    return std::move(next->second);
}

std::optional<std::pair<MessageHeader, std::string>> ClientSession::State::next_unsealed()
{
    std::vector<OutMessage> batch;
    std::vector<RequestPtr> calls;
    std::size_t bytes = 0;
    const auto add = [&](std::string body, bool content, std::size_t skip = 0) {
        const std::int64_t id = ids.next_client();
        const std::int32_t seqno = content ? 2 * content_sent++ + 1 : 2 * content_sent;
        bytes += body.size() - skip + 16;
        batch.push_back({id, seqno, std::move(body), skip});
        return id;
    };
    if (!acks.empty()) {
        const std::size_t n = std::min(acks.size(), kMaxAcksPerMessage);
        tl::List list;
        for (std::size_t i = 0; i < n; ++i)
            list.emplace_back(acks[i]);
        acks.erase(acks.begin(), acks.begin() + static_cast<std::ptrdiff_t>(n));
        tl::Object ack = tl::layer().make("msgs_ack");
        ack.set("msg_ids", std::move(list));
        add(serialized_body(ack), false);
    }
    for (std::string& s : service_out)
        add(std::move(s), true);
    service_out.clear();
    while (!queue.empty() && batch.size() < kMaxContainerMessages - 1) {
        const RequestPtr req = queue.front();
        std::optional<Carried> kept = std::exchange(carried, std::nullopt);
        if (req->finished) {
            queue.pop_front();
            continue;
        }
        std::string body;
        if (kept && kept->req == req && kept->initialised == initialised) {
            body = std::move(kept->body);
        } else {
            try {
                body = wrapped(*req);
            } catch (const std::exception&) {
                // A call missing a field or holding a value of another type fails alone.
                queue.pop_front();
                fail(req, std::current_exception());
                continue;
            }
        }
        // Acks and service messages are small and ride along with any call, so that an upload part
        // is not preceded by a message of its own; calls are batched only up to kBatchBytes.
        if (!calls.empty() && bytes + body.size() - kMessageHeadroom > kBatchBytes) {
            carried = Carried{req, initialised, std::move(body)};
            break;
        }
        queue.pop_front();
        req->msg_id = add(std::move(body), true, kMessageHeadroom);
        sent[req->msg_id] = req;
        calls.push_back(req);
    }
    if (batch.empty())
        return std::nullopt;
    MessageHeader header{salt, session_id, 0, 0};
    std::string message;
    if (batch.size() == 1) {
        header.msg_id = batch.front().msg_id;
        header.seqno = batch.front().seqno;
        OutMessage& only = batch.front();
        if (only.skip == kMessageHeadroom) {
            message = std::move(only.body); // sealed where it was serialized
        } else {
            message.assign(kMessageHeadroom, '\0');
            message.append(only.body, only.skip);
        }
    } else {
        message.assign(kMessageHeadroom, '\0');
        message += pack_container(batch);
        header.msg_id = ids.next_client(); // a container's id is above those inside it
        header.seqno = 2 * content_sent;
        std::vector<std::int64_t> inner;
        for (const RequestPtr& req : calls)
            inner.push_back(req->msg_id);
        if (!inner.empty())
            containers[header.msg_id] = std::move(inner);
        // Containers are looked up only while something in them waits for an answer.
        if (containers.size() > 64) {
            std::erase_if(containers, [this](const auto& entry) {
                return std::none_of(entry.second.begin(), entry.second.end(), [this](std::int64_t id) {
                    return sent.contains(id);
                });
            });
        }
    }
    return std::make_pair(header, std::move(message));
}

asio::awaitable<void> ClientSession::State::keepalive()
{
    const auto tick = std::min(options.ping_interval, options.request_timeout) / 2;
    for (;;) {
        co_await clock.sleep_for(tick);
        const auto now = clock.steady_now();
        if ((ping_outstanding || !sent.empty()) && now - last_received >= options.request_timeout) {
            logger()->warn("MTProto: {} answered nothing for {} ms: reconnecting",
                           where(),
                           options.request_timeout.count());
            co_return;
        }
        if (now - last_ping >= options.ping_interval) {
            tl::Object ping = tl::layer().make("ping_delay_disconnect");
            ping.set("ping_id", random_long()).set("disconnect_delay", options.ping_disconnect_delay);
            if (!ping_outstanding)
                last_received = now; // the silence is counted from the ping
            ping_outstanding = true;
            last_ping = now;
            enqueue_service(ping);
        }
    }
}

// ---- requests ----------------------------------------------------------------------------------------

void ClientSession::State::requeue(const RequestPtr& req, bool front)
{
    req->msg_id = 0;
    if (front)
        queue.push_front(req);
    else
        queue.push_back(req);
    wake.set();
}

void ClientSession::State::finish(const RequestPtr& req, tl::Value value)
{
    if (req->finished)
        return;
    req->finished = true;
    req->value = std::move(value);
    req->done.set();
}

void ClientSession::State::fail(const RequestPtr& req, std::exception_ptr error)
{
    if (req->finished)
        return;
    if (req->msg_id != 0)
        sent.erase(req->msg_id);
    req->finished = true;
    req->error = std::move(error);
    req->done.set();
}

void ClientSession::State::fail_all(const std::exception_ptr& error)
{
    std::vector<RequestPtr> all(queue.begin(), queue.end());
    for (auto& [id, req] : sent)
        all.push_back(req);
    queue.clear();
    sent.clear();
    containers.clear();
    for (const RequestPtr& req : all)
        fail(req, error);
}

void ClientSession::State::abandon(const RequestPtr& req)
{
    req->finished = true;
    if (req->msg_id != 0)
        sent.erase(req->msg_id);
    std::erase(queue, req);
}

// ---- the public face ---------------------------------------------------------------------------------

ClientSession::ClientSession(asio::any_io_executor executor,
                             ClientSessionOptions options,
                             std::optional<AuthKey> auth_key,
                             ClientSessionEvents events,
                             Clock& clock)
    : m_state(std::make_shared<State>(
          std::move(executor), std::move(options), std::move(auth_key), std::move(events), clock))
{}

ClientSession::~ClientSession()
{
    m_state->closing = true;
    if (m_state->conn)
        m_state->conn->close();
}

asio::awaitable<void> ClientSession::connect()
{
    const auto state = m_state;
    if (state->closing)
        throw ClientError::disconnected();
    if (state->connected || state->supervising)
        co_return;
    state->supervising = true; // a second connect() meanwhile waits for nothing
    try {
        co_await state->open_with_retries();
    } catch (...) {
        state->supervising = false;
        throw;
    }
    state->tasks.spawn(state->supervise());
}

asio::awaitable<tl::Value> ClientSession::invoke(tl::Object call)
{
    const auto state = m_state;
    if (state->closing)
        throw ClientError::disconnected();
    auto type = tl::layer().answer_type(call);
    if (!type.ok())
        throw std::invalid_argument(type.error().message);
    if (!state->connected && !state->supervising)
        co_await connect();
    auto req = std::make_shared<Request>(std::move(call), type.value());
    state->queue.push_back(req);
    state->wake.set();
    bool answered = false;
    try {
        answered = co_await req->done.wait_for(state->clock, state->options.request_timeout);
    } catch (...) {
        state->abandon(req);
        throw;
    }
    if (!answered) {
        state->abandon(req);
        throw ClientError::timeout(std::chrono::duration<double>(state->options.request_timeout).count());
    }
    if (req->error)
        std::rethrow_exception(req->error);
    co_return std::move(*req->value);
}

asio::awaitable<void> ClientSession::close()
{
    const auto state = m_state;
    state->closing = true;
    if (state->conn)
        state->conn->close();
    state->fail_all(std::make_exception_ptr(ClientError::disconnected()));
    state->tasks.cancel_all();
    co_await state->tasks.join();
    state->connected = false;
}

bool ClientSession::is_connected() const
{
    return m_state->connected;
}

const std::optional<AuthKey>& ClientSession::auth_key() const
{
    return m_state->key;
}

std::int64_t ClientSession::time_offset() const
{
    return m_state->ids.offset();
}

std::int64_t ClientSession::server_salt() const
{
    return m_state->salt;
}

std::int64_t ClientSession::session_id() const
{
    return m_state->session_id;
}

} // namespace qv::mtproto::net
