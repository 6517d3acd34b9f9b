/*
 * Answers Telegram Bot API calls over HTTP on the loopback address from the simulator's own store.
 * An accept loop starts one coroutine per connection; that coroutine parses requests, merges query
 * and body into one JSON object, and hands token, method and parameters to dispatch. Dispatch
 * authenticates the bot, applies a stored fault if there is one, then runs either the long poll or
 * a synchronous method inside store transactions. Updates reach a poll only through the
 * botapi_updates table that queue_botapi_update fills. A mutex guards the stop flag, open sockets
 * and request counters, and stop() ends the loops by closing their sockets.
 */
#include "mtproto/sim/botapi/bot_api_face.h"

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/crypto/digest.h"
#include "base/ids.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/utf8.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/detail/botapi_queue.h"
#include "mtproto/sim/detail/reply_markup_json.h"
#include "mtproto/text_format.h"

namespace mtproto::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using nlohmann::json;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------------------
// Shared with Admin

void queue_botapi_update(Tx& tx, std::int64_t bot_id, json update)
{
    // The counter is named after the bot, so each bot has its own sequence of update ids.
    const auto id = Store::next_id(tx.db, "botapi_update_" + std::to_string(bot_id), 1);
    // The same id goes into the payload and into the update_id column: the client computes its
    // next offset from the payload, while getUpdates confirms and sorts by the column. If the two
    // differed, updates would be lost or repeated.
    update["update_id"] = id;
    SQLite::Statement q(
        tx.db, "INSERT INTO botapi_updates(bot_id, update_id, payload, created_at) VALUES(?, ?, ?, ?)");
    q.bind(1, bot_id);
    q.bind(2, id);
    q.bind(3, qv::json::write(update, qv::json::compact()));
    q.bind(4, tx.now);
    q.exec();
}

// Optional names are left out when empty instead of being sent as empty strings, so a client sees
// a missing key.
json botapi_user(const AccountRow& a)
{
    json out{{"id", a.id}, {"is_bot", a.is_bot()}, {"first_name", a.first_name}};
    if (!a.last_name.empty())
        out["last_name"] = a.last_name;
    if (!a.username.empty())
        out["username"] = a.username;
    return out;
}

// Renders a message as the bot sees it. The chat is always the other account, whichever side
// wrote, and only "from" depends on the direction: with m.out true it is the bot, otherwise the
// other account. The message must therefore be the bot's own copy, with the id and out flag that
// the bot's side has.
json botapi_message(const AccountRow& bot, const AccountRow& other, const Message& m)
{
    json chat{{"id", other.id}, {"type", "private"}, {"first_name", other.first_name}};
    if (!other.username.empty())
        chat["username"] = other.username;
    json out{{"message_id", m.id},
             {"from", botapi_user(m.out ? bot : other)},
             {"chat", std::move(chat)},
             {"date", std::chrono::duration_cast<std::chrono::seconds>(m.date.time_since_epoch()).count()}};
    // Text and entities appear only when there are some, so a message without text has no "text"
    // key at all.
    if (!m.text.text.empty())
        out["text"] = m.text.text;
    if (!m.text.entities.empty()) {
        json entities = json::array();
        for (const auto& e : m.text.entities) {
            json item{{"type", name_of(e.type)}, {"offset", e.offset}, {"length", e.length}};
            if (!e.url.empty())
                item["url"] = e.url;
            entities.push_back(std::move(item));
        }
        out["entities"] = std::move(entities);
    }
    // The invoice's payload is not part of this object; the bot gets back only what is listed
    // here.
    if (m.invoice)
        out["invoice"] = {{"title", m.invoice->title},
                          {"description", m.invoice->description},
                          {"currency", m.invoice->currency},
                          {"total_amount", m.invoice->amount},
                          {"start_parameter", ""}};
    return out;
}

// Reads a switch from the meta table. A missing row counts as off, and so does any value other
// than exactly "on", such as "ON" or "1".
bool botapi_switch(Db& db, const char* key)
{
    SQLite::Statement q(db, "SELECT value FROM meta WHERE key = ?");
    q.bind(1, key);
    return q.executeStep() && q.getColumn(0).getString() == "on";
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// Answers

struct Answer
{
    // What a request comes to before it is written out. A null body means "nothing decided yet",
    // and serve() relies on that to tell whether it still has to dispatch the request.
    int status = 200;
    json body;
    bool close = false; // drop the connection without an answer
};

Answer ok(json result)
{
    return Answer{200, json{{"ok", true}, {"result", std::move(result)}}};
}

// The HTTP status and error_code are the same number. With retry_after set to 30 the body also
// carries parameters.retry_after = 30, so a client can read the wait without parsing the
// description.
Answer refusal(int status, std::string description, std::optional<int> retry_after = std::nullopt)
{
    json body{{"ok", false}, {"error_code", status}, {"description", std::move(description)}};
    if (retry_after)
        body["parameters"] = {{"retry_after", *retry_after}};
    return Answer{status, std::move(body)};
}

/// A Bot API refusal: thrown by a method, answered as it says.
struct Refused
{
    // Has no base class, so a handler for std::exception does not catch it. Whoever calls code
    // that may refuse needs a handler for this type: dispatch has one for the methods, and
    // get_updates has one around its parameter parsing.
    Answer answer;
};

// Used outside store transactions, for bad parameters and missing methods. Inside a transaction
// the methods call tx.fail instead, which surfaces as an RpcError and goes through answer_of.
[[noreturn]] void refuse(int status, std::string description)
{
    throw Refused{refusal(status, std::move(description))};
}

/// Telegram's rules as the Bot API words them.
Answer answer_of(const RpcError& e)
{
    // Names are matched before the wait time and the code, so a known name gets its Bot API
    // wording whatever code it carries.
    const auto& name = e.raw_name();
    if (name == "USER_IS_BLOCKED")
        return refusal(403, "Forbidden: bot was blocked by the user");
    if (name == "PEER_ID_INVALID" || name == "USER_ID_INVALID" || name == "CHANNEL_INVALID" ||
        name == "CHANNEL_PRIVATE" || name == "INPUT_USER_DEACTIVATED")
        return refusal(400, "Bad Request: chat not found");
    if (name == "CHAT_WRITE_FORBIDDEN")
        return refusal(403, "Forbidden: bot is not a member of the channel chat");
    // An error that carries a wait of 12 seconds becomes a 429 with "retry after 12" in the text
    // and 12 in the parameters, whatever its own code is.
    if (e.seconds())
        return refusal(429, "Too Many Requests: retry after " + std::to_string(*e.seconds()), *e.seconds());
    // The code doubles as the HTTP status, so one outside 400 to 599 is replaced: 303 is answered
    // as 400, while 406 stays 406.
    return refusal(e.code() >= 400 && e.code() < 600 ? e.code() : 400, "Bad Request: " + name);
}

// Takes strings as well as JSON integers, because form and query parameters arrive as strings: 42
// and "42" both give 42. Fractions, booleans, arrays and objects give no value.
std::optional<std::int64_t> int_of(const json& v)
{
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    if (v.is_string())
        return qv::parse_int64(v.get<std::string>());
    return std::nullopt;
}

// The fallback stands in only for a missing or null parameter. One that is present but unreadable
// is refused with 400, so a typing mistake does not quietly turn into the default.
std::int64_t int_param(const json& params, const char* key, std::int64_t fallback)
{
    const auto it = params.find(key);
    if (it == params.end() || it->is_null())
        return fallback;
    const auto value = int_of(*it);
    if (!value)
        refuse(400, std::string("Bad Request: ") + key + " is not a number");
    return *value;
}

// With required set, only a missing or null parameter is refused; a present but empty string is
// returned as it is, so callers that need text check for emptiness themselves. Without it, a
// missing parameter gives an empty string.
std::string text_param(const json& params, const char* key, bool required = true)
{
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) {
        if (required)
            refuse(400, std::string("Bad Request: ") + key + " is empty");
        return {};
    }
    if (it->is_string())
        return it->get<std::string>();
    // A value that is not a string is returned as its JSON text, so a payload sent as the number
    // 42 reads as "42".
    return it->dump();
}

/// Bot API parameters sent as JSON text in a form or query ("prices", "reply_markup") are read as JSON.
json json_param(const json& params, const char* key)
{
    const auto it = params.find(key);
    // A missing key gives JSON null, which then fails the caller's is_array or is_object check
    // like any other wrong type.
    if (it == params.end())
        return nullptr;
    // Text that does not parse is not refused here. It falls through and is returned as a plain
    // string, and the caller's type check decides what that means.
    if (it->is_string())
        if (auto parsed = qv::json::parse(it->get<std::string>()))
            return *parsed;
    return *it;
}

// Turns a reply_markup object into the simulator's markup. An inline keyboard is looked for first,
// then a reply keyboard, then remove_keyboard, so when several are present the earlier one wins.
// Anything else gives an empty markup, which is not an error.
ReplyMarkup markup_of_botapi(const json& markup)
{
    if (!markup.is_object())
        return {};
    if (const auto rows = markup.find("inline_keyboard"); rows != markup.end() && rows->is_array()) {
        InlineKeyboard keyboard;
        for (const auto& row : *rows) {
            std::vector<InlineButton> buttons;
            if (!row.is_array())
                refuse(400, "Bad Request: can't parse inline keyboard button");
            for (const auto& b : row) {
                if (!b.is_object())
                    refuse(400, "Bad Request: can't parse inline keyboard button");
                InlineButton button;
                button.text = b.value("text", "");
                // The first key found in the order callback_data, url, copy_text decides the kind,
                // and a button with none of them refuses the whole request. With both
                // callback_data and url set, the url is ignored.
                if (b.contains("callback_data")) {
                    const std::string data = b.value("callback_data", "");
                    button.kind = InlineButton::Kind::callback;
                    button.data.assign(data.begin(), data.end());
                } else if (b.contains("url")) {
                    button.kind = InlineButton::Kind::url;
                    button.value = b.value("url", "");
                } else if (b.contains("copy_text") && b["copy_text"].is_object()) {
                    button.kind = InlineButton::Kind::copy_text;
                    button.value = b["copy_text"].value("text", "");
                } else {
                    refuse(400, "Bad Request: can't parse inline keyboard button");
                }
                // An unknown or missing style leaves the button's default and is not refused.
                const std::string style = b.value("style", "");
                if (style == "primary")
                    button.style = ButtonStyle::primary;
                else if (style == "success")
                    button.style = ButtonStyle::success;
                else if (style == "danger")
                    button.style = ButtonStyle::danger;
                buttons.push_back(std::move(button));
            }
            keyboard.rows.push_back(std::move(buttons));
        }
        return keyboard;
    }
    if (const auto rows = markup.find("keyboard"); rows != markup.end() && rows->is_array()) {
        ReplyKeyboard keyboard;
        for (const auto& row : *rows) {
            std::vector<std::string> labels;
            // A reply keyboard button may be a bare string or an object with "text"; just the
            // label is kept from either.
            for (const auto& b : row)
                labels.push_back(b.is_string() ? b.get<std::string>() : b.value("text", ""));
            keyboard.rows.push_back(std::move(labels));
        }
        keyboard.resize = markup.value("resize_keyboard", false);
        keyboard.persistent = markup.value("is_persistent", false);
        keyboard.single_use = markup.value("one_time_keyboard", false);
        keyboard.placeholder = markup.value("input_field_placeholder", "");
        return keyboard;
    }
    if (markup.value("remove_keyboard", false))
        return RemoveKeyboard{};
    return {};
}

// Formats a time for the HTTP Date header, in UTC. The epoch gives "Thu, 01 Jan 1970 00:00:00
// GMT", 29 characters, so the 64-byte buffer has room to spare.
std::string http_date(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// Decodes one form or query component: "a%20b+c" gives "a b c". A percent sign that is not
// followed by two hex digits is kept as it stands, so "5%" and "%zz" come out unchanged.
std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const auto hex = qv::crypto::from_hex(text.substr(i + 1, 2));
            if (hex.ok() && hex->size() == 1) {
                out += static_cast<char>((*hex)[0]);
                // Skips the two digits; the loop's own increment passes the percent sign.
                i += 2;
                continue;
            }
        }
        out += text[i] == '+' ? ' ' : text[i];
    }
    return out;
}

// Adds form or query pairs to params, always as strings, which is why int_of and json_param read
// strings too. A repeated key keeps its last value, and keys already in params are overwritten.
void add_pairs(json& params, std::string_view text)
{
    while (!text.empty()) {
        const auto amp = text.find('&');
        const auto pair = text.substr(0, amp);
        // The rest is cut off before the pair is looked at, so the continue for an empty pair, as
        // in "a=1&&b=2", still moves forward.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        const auto eq = pair.find('=');
        if (pair.empty())
            continue;
        // Splitting comes before decoding, so an encoded %26 or %3D in a value is not taken for a
        // separator. Only the first '=' splits: "x=a=b" gives x the value "a=b", and a bare "x"
        // gives it an empty string.
        params[percent_decode(pair.substr(0, eq))] =
            eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The face

struct BotApiFace::Impl : std::enable_shared_from_this<BotApiFace::Impl>
{
    Impl(asio::any_io_executor executor_, std::shared_ptr<Server> server_, tcp::endpoint endpoint_)
        : executor(std::move(executor_))
        , server(std::move(server_))
        , endpoint(std::move(endpoint_))
        , acceptor(executor)
    {}

    // Must stay declared before the acceptor: members are initialised in declaration order, and
    // the constructor builds the acceptor from this member, the parameter having been moved from
    // by then.
    asio::any_io_executor executor;
    std::shared_ptr<Server> server;
    tcp::endpoint endpoint;
    tcp::acceptor acceptor;
    std::uint16_t bound_port = 0;
    // Guards stopped, sockets and requests. It is held for short, non-suspending sections and
    // never across a co_await.
    std::mutex mutex;
    bool stopped = false;
    // Connections being served. Each serve() removes its own entry at the end, and stop() takes
    // the whole set to close them.
    std::set<std::shared_ptr<tcp::socket>> sockets;
    std::map<std::string, std::size_t, std::less<>> requests; // per method, every request that reached it

    // Reaches the server's internals, where transactions, accounts and posting live. The reference
    // stays valid because this object shares ownership of the server.
    Server::Impl& rules() { return *server->m_impl; }

    [[nodiscard]] bool is_stopped()
    {
        std::lock_guard lock(mutex);
        return stopped;
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket);
    asio::awaitable<Answer> dispatch(const std::string& token, const std::string& method, const json& params);
    asio::awaitable<Answer> get_updates(const AccountRow& bot, const json& params);
    Answer method(const AccountRow& bot, const std::string& method, const json& params);
    [[nodiscard]] std::optional<AccountRow> bot_of(const std::string& token);

    // Waits on the server's clock, the same one that sets the long poll's deadline, so both move
    // together if that clock is not real time.
    asio::awaitable<void> pause(std::chrono::steady_clock::duration d)
    {
        co_await server->clock().sleep_for(d);
    }
};

BotApiFace::BotApiFace(asio::any_io_executor executor, std::shared_ptr<Server> server, tcp::endpoint endpoint)
    : m_impl(std::make_shared<Impl>(std::move(executor), std::move(server), std::move(endpoint)))
{}

BotApiFace::~BotApiFace()
{
    // Impl can outlive this object: the accept loop, each connection and the posted close hold a
    // shared pointer to it, and it goes away when the last of them finishes.
    stop();
}

// Opens, binds and listens, then starts the accept loop. Each step runs only if the one before
// succeeded, so the error reported is that of the first step that failed.
qv::Result<void> BotApiFace::start()
{
    auto& impl = *m_impl;
    auto endpoint = impl.endpoint;
    if (endpoint.address().is_unspecified())
        endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), endpoint.port());
    boost::system::error_code ec;
    impl.acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        impl.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        impl.acceptor.bind(endpoint, ec);
    if (!ec)
        impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        impl.acceptor.close();
        return qv::Error{qv::ErrorCode::unavailable,
                         "cannot listen on " + endpoint.address().to_string() + ":" +
                             std::to_string(endpoint.port()) + ": " + ec.message()};
    }
    // Read back from the socket instead of the configured endpoint, because port 0 lets the system
    // pick one, and port() and base_url() must report the real number.
    impl.bound_port = impl.acceptor.local_endpoint().port();
    asio::co_spawn(
        impl.executor, [self = m_impl]() { return self->accept_loop(); }, asio::detached);
    return qv::ok_result();
}

// Marks the face as stopped and returns without waiting for the connections to end. A second call
// does nothing, so an explicit stop() followed by the destructor closes things once.
void BotApiFace::stop()
{
    std::set<std::shared_ptr<tcp::socket>> open;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->stopped)
            return;
        m_impl->stopped = true;
        // Taking the set in the same locked section that sets the flag leaves no gap: accept_loop
        // checks the flag under this lock before it adds a socket.
        open.swap(m_impl->sockets);
    }
    // The sockets and the acceptor live on the executor: they are closed there.
    asio::post(m_impl->executor, [self = m_impl, open = std::move(open)] {
        boost::system::error_code ignored;
        self->acceptor.close(ignored);
        for (const auto& socket : open)
            socket->close(ignored);
    });
}

std::uint16_t BotApiFace::port() const
{
    return m_impl->bound_port;
}

// Gives 0 for a method that was never called. The name must match the one in the request path
// exactly, including case.
std::size_t BotApiFace::requests(std::string_view method) const
{
    std::lock_guard lock(m_impl->mutex);
    const auto it = m_impl->requests.find(method);
    return it == m_impl->requests.end() ? 0 : it->second;
}

std::string BotApiFace::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(m_impl->bound_port);
}

asio::awaitable<void> BotApiFace::Impl::accept_loop()
{
    // Keeps Impl alive for as long as the loop runs, even after the owning BotApiFace is gone.
    auto self = shared_from_this();
    while (!is_stopped()) {
        boost::system::error_code ec;
        auto socket = std::make_shared<tcp::socket>(
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec)));
        if (ec) {
            // Closing the acceptor in stop() completes the pending accept with operation_aborted,
            // which is how the loop normally ends. Other errors concern a single accept, and the
            // loop goes on.
            if (is_stopped() || ec == asio::error::operation_aborted)
                co_return;
            continue;
        }
        {
            // The flag is checked and the socket added under one lock. A socket accepted while
            // stop() runs is thus either in the set that stop() closes or dropped here; without
            // this a connection could be served with nobody left to close it.
            std::lock_guard lock(mutex);
            if (stopped)
                co_return;
            sockets.insert(socket);
        }
        asio::co_spawn(
            executor, [self, socket]() { return self->serve(socket); }, asio::detached);
    }
}

// Serves the requests of one connection one after another until the client ends it, an error
// occurs, a fault drops it or the face stops.
asio::awaitable<void> BotApiFace::Impl::serve(std::shared_ptr<tcp::socket> socket)
{
    auto self = shared_from_this();
    // Lives outside the loop because a read may take in bytes of the next request; a buffer per
    // request would lose them. The parser, by contrast, handles a single message and is made anew
    // each time.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // Bodies are limited to 1 MiB (1,048,576 bytes). A larger one fails the read, and like a
        // malformed request or a closed peer it ends the connection without an answer.
        parser.body_limit(1024 * 1024);
        boost::system::error_code ec;
        co_await http::async_read(*socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        const auto& request = parser.get();
        http::response<http::string_body> response;
        response.version(request.version());
        response.set(http::field::date, http_date(server->clock().system_now()));
        response.set(http::field::server, "qv-tgsim");
        const std::string target(request.target());
        const auto query_at = target.find('?');
        const std::string path = target.substr(0, query_at);
        bool drop = false;
        // HEAD never reaches dispatch: it needs no token and is not counted. The root path answers
        // 200 and any other path 404.
        if (request.method() == http::verb::head) {
            response.result(path == "/" ? http::status::ok : http::status::not_found);
            response.set(http::field::content_type, "application/json");
        } else {
            Answer answer;
            // /bot<token>/<method>
            const auto slash = path.find('/', 4);
            // The search for the slash starts at 4, past "/bot". In "/bot123:abc/getMe" it is
            // found at 11, so the token is the 7 characters from 4, "123:abc", and the method is
            // "getMe".
            if (!path.starts_with("/bot") || slash == std::string::npos) {
                answer = refusal(404, "Not Found");
            } else {
                const std::string token = percent_decode(path.substr(4, slash - 4));
                const std::string method = path.substr(slash + 1);
                json params = json::object();
                // The query is added before the body, so a parameter given in both takes the
                // body's value.
                if (query_at != std::string::npos)
                    add_pairs(params, std::string_view(target).substr(query_at + 1));
                const std::string body = request.body();
                const auto type = std::string(request[http::field::content_type]);
                if (!body.empty()) {
                    // Compared by prefix because the header may go on with a charset. Any other
                    // content type, or none, is read as JSON and must be an object.
                    if (type.starts_with("application/x-www-form-urlencoded")) {
                        add_pairs(params, body);
                    } else if (auto parsed = qv::json::parse(body); parsed && parsed->is_object()) {
                        for (auto& [key, value] : parsed->items())
                            params[key] = value;
                    } else {
                        answer = refusal(400, "Bad Request: the body is not a JSON object");
                    }
                }
                // Skips dispatch when the body was already refused. token, method and params are
                // passed by reference across the co_await, which works because they live in this
                // coroutine's frame until the call returns.
                if (answer.body.is_null())
                    answer = co_await dispatch(token, method, params);
            }
            drop = answer.close;
            response.result(static_cast<http::status>(answer.status));
            response.set(http::field::content_type, "application/json");
            response.body() = qv::json::write(answer.body, qv::json::compact());
        }
        // A dropped answer has status 0 and must not be written, so this check comes before the
        // write. After a stop, finished answers are discarded too, which includes polls that the
        // stop has just ended.
        if (drop || is_stopped())
            break;
        response.keep_alive(request.keep_alive());
        // Sets Content-Length from the body, so it has to come after the body is in place.
        response.prepare_payload();
        co_await http::async_write(*socket, response, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !request.keep_alive())
            break;
    }
    boost::system::error_code ignored;
    socket->close(ignored);
    std::lock_guard lock(mutex);
    // If stop() has already taken the set, this erase finds nothing and does no harm.
    sockets.erase(socket);
}

// Finds the bot a token belongs to. The token splits at its first colon: "123:abc" is account 123
// with the secret "abc". The account must exist, be a bot, not be deleted and hold that secret.
// Every failure gives the same empty result, an exception during the lookup included, and dispatch
// answers it with 401.
std::optional<AccountRow> BotApiFace::Impl::bot_of(const std::string& token)
{
    const auto colon = token.find(':');
    const auto id = colon == std::string::npos ? std::nullopt : qv::parse_int64(token.substr(0, colon));
    if (!id)
        return std::nullopt;
    std::optional<AccountRow> found;
    try {
        rules().run("botapi.auth", [&](Tx& tx) {
            const auto account = rules().find_account(tx.db, *id);
            if (account && account->is_bot() && !account->deleted &&
                qv::crypto::constant_time_equal(account->bot_secret, token.substr(colon + 1)))
                found = account;
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return found;
}

asio::awaitable<Answer>
BotApiFace::Impl::dispatch(const std::string& token, const std::string& method, const json& params)
{
    {
        std::lock_guard lock(mutex);
        // Counted before the token is checked, so requests with a wrong token or an unknown method
        // count as well.
        ++requests[method];
    }
    const auto bot = bot_of(token);
    if (!bot)
        co_return refusal(401, "Unauthorized");
    // Faults stored for "botapi.<method>" (qv-tgsim faults add --method botapi.getUpdates) apply here.
    std::optional<PeerId> peer;
    // A chat_id that is not a number, such as a username, leaves the peer empty for the fault
    // lookup and is not refused here; the method itself judges it later.
    if (const auto chat = params.find("chat_id"); chat != params.end())
        peer = int_of(*chat);
    const auto ctx = server->context(Caller::as(bot->id), "botapi." + method, peer);
    if (auto fault = server->faults().take(ctx)) {
        switch (fault->kind) {
        case Action::Kind::rpc:
            // The prefix is 11 characters long, so "FLOOD_WAIT_30" leaves "30" and is answered 429
            // with retry_after 30. A missing or unreadable number, or one below 1, becomes 1.
            if (fault->raw_name.starts_with("FLOOD_WAIT_")) {
                const int seconds = static_cast<int>(
                    std::max<std::int64_t>(1, qv::parse_int64(fault->raw_name.substr(11)).value_or(1)));
                co_return refusal(429, "Too Many Requests: retry after " + std::to_string(seconds), seconds);
            }
            co_return refusal(fault->code >= 400 && fault->code < 600 ? fault->code : 400, fault->raw_name);
        case Action::Kind::delay:
            // A delay only postpones: after the wait the method runs as usual, unlike the other
            // kinds handled here, which replace its answer.
            co_await pause(fault->duration);
            break;
        case Action::Kind::stall:
            // The request is held open until the face stops. Waking every 200 ms is what lets it
            // notice the stop, since nothing signals this wait.
            while (!is_stopped())
                co_await pause(std::chrono::milliseconds(200));
            co_return Answer{0, nullptr, true};
        case Action::Kind::disconnect:
            co_return Answer{0, nullptr, true};
        default:
            break;
        }
    }
    // Goes its own way because it waits between looks at the store and has to be a coroutine; the
    // other methods run through without suspending.
    if (method == "getUpdates")
        co_return co_await get_updates(*bot, params);
    try {
        // this-> is needed because the parameter named method hides the member function.
        co_return this->method(*bot, method, params);
    } catch (const Refused& r) {
        co_return r.answer;
    } catch (const RpcError& e) {
        co_return answer_of(e);
    } catch (const std::exception& e) {
        // The cause goes to the log only; the client sees a plain 500.
        qv::log::get("mtproto.sim.botapi")->warn("Bot API face: {} failed: {}", method, e.what());
        co_return refusal(500, "Internal Server Error");
    }
}

// Long poll: looks at the store every 100 ms until there is an update to return, the timeout
// passes, the face stops or another poll takes over. Delivery deletes nothing. Updates go away
// when a later call confirms them with a higher offset, so a client that lost an answer can ask
// again with the same offset.
asio::awaitable<Answer> BotApiFace::Impl::get_updates(const AccountRow& bot, const json& params)
{
    std::int64_t offset = 0, limit = 100, timeout = 0;
    std::optional<std::set<std::string>> allowed;
    try {
        offset = int_param(params, "offset", 0);
        // Out-of-range values are pulled into range and not refused: a limit of 250 becomes 100, 0
        // becomes 1, and a timeout of 90 becomes 50. The default timeout of 0 makes one look and
        // returns.
        limit = std::clamp<std::int64_t>(int_param(params, "limit", 100), 1, 100);
        timeout = std::clamp<std::int64_t>(int_param(params, "timeout", 0), 0, 50);
        // The list may be an array or JSON text. If it is missing or empty, allowed stays unset
        // and every kind is returned.
        if (const auto kinds = json_param(params, "allowed_updates"); kinds.is_array() && !kinds.empty()) {
            allowed.emplace();
            for (const auto& k : kinds)
                if (k.is_string())
                    allowed->insert(k.get<std::string>());
        }
    } catch (const Refused& r) {
        co_return r.answer;
    }
    // This poll holds the bot's poller row; a later poll, of any process, takes it over and ends this one.
    auto drawn = qv::crypto::random_bytes(8);
    // Identifies this poll alone: 8 random bytes as 16 hex digits. Each round compares it with the
    // stored row to see whether the poll is still the current one.
    const std::string poller = drawn.ok() ? qv::crypto::to_hex(*drawn) : std::to_string(std::rand());
    rules().run("botapi.getUpdates", [&](Tx& tx) {
        SQLite::Statement q(
            tx.db, "INSERT OR REPLACE INTO botapi_pollers(bot_id, poller, started_at) VALUES(?, ?, ?)");
        q.bind(1, bot.id);
        q.bind(2, poller);
        q.bind(3, tx.now);
        q.exec();
    });
    const auto deadline = server->clock().steady_now() + std::chrono::seconds(timeout);
    for (;;) {
        bool taken_over = false;
        // Starts empty in each round, as does taken_over, so nothing carries over from an earlier
        // look.
        json updates = json::array();
        try {
            rules().run("botapi.getUpdates", [&](Tx& tx) {
                SQLite::Statement holder(tx.db, "SELECT poller FROM botapi_pollers WHERE bot_id = ?");
                holder.bind(1, bot.id);
                // Comes before the delete, so a poll that has been replaced neither confirms nor
                // reads updates that now belong to its successor.
                if (!holder.executeStep() || holder.getColumn(0).getString() != poller) {
                    taken_over = true;
                    return;
                }
                // An offset confirms every update before it; updates are kept a day.
                SQLite::Statement confirm(
                    tx.db,
                    "DELETE FROM botapi_updates WHERE bot_id = ? AND (update_id < ? OR created_at < ?)");
                confirm.bind(1, bot.id);
                // The comparison is strict: offset 8 removes updates up to 7 and keeps 8, which
                // the query below then returns first.
                confirm.bind(2, offset);
                confirm.bind(3, tx.now - 24 * 3600);
                confirm.exec();
                SQLite::Statement q(tx.db,
                                    "SELECT payload FROM botapi_updates WHERE bot_id = ? AND update_id >= ? "
                                    "ORDER BY update_id");
                q.bind(1, bot.id);
                q.bind(2, offset);
                // The limit counts updates that passed the filter, not rows read, so skipped kinds
                // do not use up places in the answer.
                while (q.executeStep() && static_cast<std::int64_t>(updates.size()) < limit) {
                    auto update = qv::json::parse(q.getColumn(0).getString());
                    if (!update || !update->is_object())
                        continue;
                    // An update's kind is the key next to update_id: {"update_id": 7, "message":
                    // {...}} matches "message". Unwanted updates are skipped but stay stored until
                    // an offset passes them or they are a day old.
                    bool wanted = !allowed;
                    if (allowed)
                        for (const auto& kind : *allowed)
                            wanted = wanted || update->contains(kind);
                    if (wanted)
                        updates.push_back(std::move(*update));
                }
            });
        } catch (const RpcError& e) {
            co_return answer_of(e);
        }
        if (taken_over)
            co_return refusal(409, "Conflict: terminated by other getUpdates request");
        if (!updates.empty() || server->clock().steady_now() >= deadline || is_stopped()) {
            // Gives up the poller row before answering. Matching on the poller value as well as
            // the bot leaves the row alone if a newer poll has replaced it since the check above.
            rules().run("botapi.getUpdates", [&](Tx& tx) {
                SQLite::Statement q(tx.db, "DELETE FROM botapi_pollers WHERE bot_id = ? AND poller = ?");
                q.bind(1, bot.id);
                q.bind(2, poller);
                q.exec();
            });
            co_return ok(std::move(updates));
        }
        // The wait falls between transactions, not inside one, so other work on the store can go
        // on and queue the update this poll is waiting for.
        co_await pause(std::chrono::milliseconds(100));
    }
}

// Runs one method by name. Each branch reads and checks its parameters first and opens its writing
// transaction after that, so a refused parameter leaves nothing written. Refusals leave as Refused
// and store errors as RpcError; dispatch turns both into answers.
Answer BotApiFace::Impl::method(const AccountRow& bot, const std::string& name, const json& params)
{
    auto& impl = rules();
    // Sending methods accept only existing people: deleted accounts and other bots give the same
    // error as an unknown id.
    const auto user_of = [&](Tx& tx, std::int64_t chat_id) {
        const auto user = impl.find_account(tx.db, chat_id);
        if (!user || user->deleted || user->is_bot())
            tx.fail(400, "PEER_ID_INVALID"); // inside a transaction: an RpcError, answered "chat not found"
        return *user;
    };
    // The access hash is computed for this bot and this user together, as the peer is addressed
    // from the bot's side.
    const auto user_peer = [&](const AccountRow& user) {
        return InputPeer{PeerKind::user, user.id, impl.access_hash(bot.id, "user", user.id)};
    };
    if (name == "getMe") {
        json me = botapi_user(bot);
        me["can_join_groups"] = true;
        me["can_read_all_group_messages"] = false;
        me["supports_inline_queries"] = false;
        return ok(std::move(me));
    }
    if (name == "getChat") {
        // A missing chat_id reads as 0, which is neither a user nor a chat below and ends as "chat
        // not found".
        const auto chat_id = int_param(params, "chat_id", 0);
        return ok(impl.run_value<json>("botapi.getChat", [&](Tx& tx) -> json {
            // The sign chooses the table: positive ids are accounts, negative ones are groups and
            // channels, looked up by the bare id. Unlike the sending methods, this also finds
            // bots.
            if (chat_id > 0) {
                const auto user = impl.find_account(tx.db, chat_id);
                if (!user || user->deleted)
                    tx.fail(400, "PEER_ID_INVALID");
                json out{{"id", user->id}, {"type", "private"}, {"first_name", user->first_name}};
                if (!user->last_name.empty())
                    out["last_name"] = user->last_name;
                if (!user->username.empty())
                    out["username"] = user->username;
                return out;
            }
            const auto chat = chat_id < 0 ? impl.find_chat(tx.db, bare_id(chat_id)) : std::nullopt;
            if (!chat || chat->deleted)
                tx.fail(400, "PEER_ID_INVALID");
            // broadcast() is asked first because a chat that is a channel without being a
            // broadcast is a supergroup; whatever is left is a group. The id is returned in the
            // signed form the caller used.
            json out{{"id", chat_id},
                     {"type",
                      chat->broadcast()    ? "channel"
                      : chat->is_channel() ? "supergroup"
                                           : "group"},
                     {"title", chat->title}};
            if (!chat->username.empty())
                out["username"] = chat->username;
            return out;
        }));
    }
    if (name == "sendInvoice") {
        const auto chat_id = int_param(params, "chat_id", 0);
        const auto title = text_param(params, "title");
        const auto description = text_param(params, "description");
        const auto payload = text_param(params, "payload");
        const auto currency = text_param(params, "currency");
        if (title.empty() || title.size() > 32 || !qv::text::is_valid_utf8(title))
            refuse(400, "Bad Request: title is invalid");
        if (description.empty() || description.size() > 255 || !qv::text::is_valid_utf8(description))
            refuse(400, "Bad Request: description is invalid");
        if (payload.empty() || payload.size() > 128)
            refuse(400, "Bad Request: payload is invalid");
        // Invoices are in Telegram Stars only, whose currency code is XTR; the single-price rule
        // below goes with it.
        if (currency != "XTR")
            refuse(400, "Bad Request: CURRENCY_INVALID");
        const auto prices = json_param(params, "prices");
        std::int64_t amount = 0;
        if (!prices.is_array() || prices.size() != 1)
            refuse(400, "Bad Request: invoice with Stars must have exactly one price");
        for (const auto& price : prices) {
            // The key is checked before price["amount"] is read, because indexing a const JSON
            // object with a missing key is undefined. The amount may be a number or a numeric
            // string.
            const auto part =
                price.is_object() && price.contains("amount") ? int_of(price["amount"]) : std::nullopt;
            if (!part || *part <= 0)
                refuse(400, "Bad Request: price amount is invalid");
            amount += *part;
        }
        // Posting the message and storing its invoice rows share one transaction, so nobody can
        // read the message while its invoice is still missing.
        return ok(impl.run_value<json>("botapi.sendInvoice", [&](Tx& tx) -> json {
            const auto user = user_of(tx, chat_id);
            const Caller caller = Caller::as(bot.id);
            // The message is posted as ordinary text made of the description; the invoice itself
            // is stored separately below.
            auto message =
                impl.post(tx, caller, bot, user_peer(user), FormattedText{description, {}}, std::nullopt);
            SQLite::Statement q(
                tx.db,
                "INSERT INTO invoices(box, id, title, description, currency, amount, payload) "
                "VALUES(?, ?, ?, ?, ?, ?, ?)");
            // The message has a copy in each box concerned, with its own id there, so the invoice
            // is stored once per copy and can be found from either side.
            for (const auto& [box, id] : impl.copies(tx.db, user_box(bot.id), message.id)) {
                // A statement that has run must be reset before SQLite accepts new bindings for
                // the next row.
                q.reset();
                q.bind(1, box);
                q.bind(2, id);
                q.bind(3, title);
                q.bind(4, description);
                q.bind(5, currency);
                q.bind(6, amount);
                q.bind(7, payload);
                q.exec();
            }
            // post() returned the message without its invoice, so it is added here for
            // botapi_message to show. The field order differs from the insert above: here the
            // payload comes before the amount.
            message.invoice = Invoice{title, description, currency, payload, amount};
            return botapi_message(bot, user, message);
        }));
    }
    if (name == "answerPreCheckoutQuery") {
        const auto id = text_param(params, "pre_checkout_query_id");
        const auto ok_value = params.find("ok");
        if (ok_value == params.end())
            refuse(400, "Bad Request: ok is empty");
        // JSON bodies send a boolean, forms send the text "true". Anything else, such as 1 or
        // "True", counts as a decline, which then requires an error_message.
        const bool accepted = ok_value->is_boolean()
                                  ? ok_value->get<bool>()
                                  : ok_value->is_string() && ok_value->get<std::string>() == "true";
        const auto error_message = text_param(params, "error_message", !accepted);
        if (!accepted && (error_message.empty() || error_message.size() > 200))
            refuse(400, "Bad Request: error_message is invalid");
        bool taken = false;
        impl.run("botapi.answerPreCheckoutQuery", [&](Tx& tx) {
            // Only a query still waiting for its payer (10 s) takes an answer, and only one.
            SQLite::Statement q(
                tx.db,
                "UPDATE precheckout_queries SET answer = ?, error_message = ? WHERE id = ? AND "
                "bot_id = ? AND state = 'pending' AND answer IS NULL AND created_at >= ?");
            q.bind(1, accepted ? "ok" : "error");
            q.bind(2, error_message);
            q.bind(3, id);
            q.bind(4, bot.id);
            q.bind(5, tx.now - kPreCheckoutSeconds);
            // The number of changed rows tells whether the answer was taken. Check and write are
            // one UPDATE, so of two answers to the same query only one can find the answer still
            // NULL.
            taken = q.exec() > 0;
        });
        // An unknown id, another bot's query, one already answered and one that has expired all
        // end here with the same error.
        if (!taken)
            refuse(400, "Bad Request: QUERY_ID_INVALID");
        return ok(true);
    }
    if (name == "getMyStarBalance") {
        return ok(impl.run_value<json>("botapi.getMyStarBalance", [&](Tx& tx) -> json {
            SQLite::Statement q(tx.db, "SELECT balance FROM stars WHERE bot_id = ?");
            q.bind(1, bot.id);
            // A bot without a row in the stars table has a balance of 0.
            return json{{"amount", q.executeStep() ? q.getColumn(0).getInt64() : 0}, {"nanostar_amount", 0}};
        }));
    }
    if (name == "getStarTransactions") {
        const auto offset = int_param(params, "offset", 0);
        const auto limit = int_param(params, "limit", 100);
        // Out-of-range values are refused here, whereas getUpdates pulls them into range.
        if (offset < 0 || limit < 1 || limit > 100)
            refuse(400, "Bad Request: limit must be between 1 and 100");
        return ok(impl.run_value<json>("botapi.getStarTransactions", [&](Tx& tx) -> json {
            // Newest first, with the offset counted from the newest: offset 2 and limit 3 return
            // the third to fifth newest. A transaction added between two calls shifts the pages by
            // one.
            SQLite::Statement q(
                tx.db,
                "SELECT charge_id, amount, date, user_id FROM star_transactions WHERE bot_id = ? "
                "ORDER BY id DESC LIMIT ? OFFSET ?");
            q.bind(1, bot.id);
            q.bind(2, limit);
            q.bind(3, offset);
            json list = json::array();
            while (q.executeStep()) {
                json item{{"id", q.getColumn(0).getString()},
                          {"amount", q.getColumn(1).getInt64()},
                          {"date", q.getColumn(2).getInt64()}};
                // If the paying account can no longer be found, the entry is still listed, only
                // without its source.
                if (const auto user = impl.find_account(tx.db, q.getColumn(3).getInt64()))
                    item["source"] = {{"type", "user"}, {"user", botapi_user(*user)}};
                list.push_back(std::move(item));
            }
            return json{{"transactions", std::move(list)}};
        }));
    }
    if (name == "sendMessageDraft") {
        // The method exists if either the server option or the stored switch turns it on. The
        // switch is read on every call, so changing it takes effect with the next request. When
        // off, the answer is the same 404 an unknown method gets.
        const bool on = impl.run_value<bool>("botapi.sendMessageDraft", [&](Tx& tx) {
            return impl.options.botapi_drafts || botapi_switch(tx.db, "botapi_drafts");
        });
        if (!on)
            refuse(404, "Not Found: method not found");
        const auto chat_id = int_param(params, "chat_id", 0);
        const auto draft_id = int_param(params, "draft_id", 0);
        const auto text = text_param(params, "text", false);
        // 0 is also what a missing draft_id reads as, so this check covers both cases. The text,
        // by contrast, may be missing or empty.
        if (draft_id == 0)
            refuse(400, "Bad Request: draft_id is invalid");
        if (!qv::text::is_valid_utf8(text) || utf16_length(text) > 4096)
            refuse(400, "Bad Request: text is invalid");
        impl.run("botapi.sendMessageDraft", [&](Tx& tx) {
            const auto user = user_of(tx, chat_id);
            // Runs before the insert, so a bot that may not write to this user leaves no draft
            // behind.
            impl.check_private_write(tx, bot, user);
            // Each call adds a new row of kind 'draft' instead of posting a message, and the
            // answer is therefore just true, with no message to return.
            SQLite::Statement q(tx.db,
                                "INSERT INTO chat_activity(actor_id, peer, kind, text, draft_id, created_at) "
                                "VALUES(?, ?, 'draft', ?, ?, ?)");
            q.bind(1, bot.id);
            q.bind(2, user.id);
            q.bind(3, text);
            q.bind(4, draft_id);
            q.bind(5, tx.now);
            q.exec();
        });
        return ok(true);
    }
    if (name == "sendRichMessage") {
        // Switched on in the same two ways as sendMessageDraft, under its own option and key.
        const bool on = impl.run_value<bool>("botapi.sendRichMessage", [&](Tx& tx) {
            return impl.options.botapi_rich || botapi_switch(tx.db, "botapi_rich");
        });
        if (!on)
            refuse(404, "Not Found: method not found");
        const auto chat_id = int_param(params, "chat_id", 0);
        const auto rich = json_param(params, "rich_message");
        if (!rich.is_object() || !rich.contains("html") || !rich["html"].is_string())
            refuse(400, "Bad Request: rich_message.html is empty");
        const std::string html = rich["html"].get<std::string>();
        FormattedText text;
        // Both the explicit check and format() report problems as ClientError, so both reach the
        // client as a 400 with the parser's own words.
        try {
            // The Bot API's HTML knows no <br>: a line break is a line feed in the text.
            if (html.find("<br") != std::string::npos || html.find("<BR") != std::string::npos)
                throw ClientError::format("unsupported start tag \"br\"");
            text = format(html, ParseMode::html);
        } catch (const ClientError& e) {
            refuse(400, std::string("Bad Request: ") + e.what());
        }
        // Parsed before the transaction opens, so a malformed keyboard is refused without a
        // message having been posted.
        const auto markup = markup_of_botapi(json_param(params, "reply_markup"));
        return ok(impl.run_value<json>("botapi.sendRichMessage", [&](Tx& tx) -> json {
            const auto user = user_of(tx, chat_id);
            const auto peer = user_peer(user);
            // The markup is prepared before the post and attached after it, because attaching
            // needs the posted message.
            const auto stored = stored_markup(tx, bot, markup);
            auto message = impl.post(tx, Caller::as(bot.id), bot, peer, text, std::nullopt);
            impl.attach_markup(tx, bot, peer, message, stored);
            return botapi_message(bot, user, message);
        }));
    }
    // Reached when no name above matched. refuse() never returns, so the function needs no return
    // value here.
    refuse(404, "Not Found: method not found");
}

} // namespace mtproto::sim
