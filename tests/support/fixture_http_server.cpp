#include "support/fixture_http_server.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "support/test_data.h"

namespace qv::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kNotFound =
    R"({"success":false,"status_code":34,"status_message":"The resource you requested could not be found."})";

std::string value_of(const FixturePairs& pairs, const std::string& name, bool* found = nullptr)
{
    for (const auto& [key, value] : pairs)
        if (key == name) {
            if (found != nullptr)
                *found = true;
            return value;
        }
    if (found != nullptr)
        *found = false;
    return {};
}

bool matches(const FixtureRoute& route, const RecordedRequest& request)
{
    if (route.method != request.method || route.path != request.path)
        return false;
    for (const auto& [name, value] : route.query) {
        bool found = false;
        if (value_of(request.query, name, &found) != value || !found)
            return false;
    }
    for (const auto& name : route.absent)
        if (request.has_query(name))
            return false;
    return true;
}

} // namespace

struct FixtureHttpServer::Impl
{
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<FixtureRoute> routes;
    std::vector<RecordedRequest> requests;
    std::function<void(const RecordedRequest&)> on_request;
    int in_flight = 0;
    int max_in_flight = 0;

    /// The answer for one request, recorded first.
    FixtureAnswer answer_for(const bhttp::request<bhttp::string_body>& req)
    {
        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        auto parsed = boost::urls::parse_origin_form(rec.target);
        if (parsed) {
            rec.path = parsed->path();
            for (const auto& param : parsed->params())
                rec.query.emplace_back(param.key, param.value);
        } else {
            rec.path = rec.target;
        }
        for (const auto& field : req) {
            std::string name(field.name_string());
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            rec.headers.emplace_back(std::move(name), std::string(field.value()));
        }
        rec.body = req.body();
        std::function<void(const RecordedRequest&)> callback;
        FixtureAnswer answer{
            404, {{"Content-Type", "application/json;charset=utf-8"}}, std::string(kNotFound)};
        {
            const std::lock_guard lock(mutex);
            for (auto& route : routes)
                if (route.times >= 0 && matches(route, rec)) {
                    answer = route.respond ? route.respond(rec) : route.answer;
                    if (route.times > 0 && --route.times == 0)
                        route.times = -1; // spent
                    break;
                }
            requests.push_back(rec);
            callback = on_request;
            max_in_flight = std::max(max_in_flight, ++in_flight);
        }
        if (callback)
            callback(rec);
        return answer;
    }

    asio::awaitable<void> session(tcp::socket socket)
    {
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            co_await bhttp::async_read(socket, buffer, req, asio::use_awaitable);
            const FixtureAnswer answer = answer_for(req);
            asio::steady_timer timer(ioc);
            if (answer.silent) {
                timer.expires_at(asio::steady_timer::time_point::max());
                co_await timer.async_wait(asio::use_awaitable);
            }
            if (answer.delay.count() > 0) {
                timer.expires_after(answer.delay);
                co_await timer.async_wait(asio::use_awaitable);
            }
            bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), req.version()};
            bool typed = false;
            for (const auto& [name, value] : answer.headers) {
                res.set(name, value);
                typed = typed || name == "Content-Type";
            }
            if (!typed)
                res.set(bhttp::field::content_type, "application/json;charset=utf-8");
            res.keep_alive(req.keep_alive());
            res.body() = answer.body;
            res.prepare_payload();
            co_await bhttp::async_write(socket, res, asio::use_awaitable);
            {
                const std::lock_guard lock(mutex);
                --in_flight;
            }
            if (!req.keep_alive())
                break;
        }
    }

    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
        }
    }
};

FixtureAnswer json_answer(const std::string& service, const std::string& file, int status)
{
    FixtureAnswer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "application/json;charset=utf-8"}};
    answer.body = read_text_file(test_data_path("media/" + service + "/" + file));
    return answer;
}

bool RecordedRequest::has_query(const std::string& name) const
{
    bool found = false;
    (void)value_of(query, name, &found);
    return found;
}

std::string RecordedRequest::query_value(const std::string& name) const
{
    return value_of(query, name);
}

std::string RecordedRequest::header(const std::string& name) const
{
    return value_of(headers, name);
}

FixtureHttpServer::FixtureHttpServer(std::vector<FixtureRoute> routes)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->routes = std::move(routes);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    m_impl->acceptor.open(endpoint.protocol());
    m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_impl->acceptor.bind(endpoint);
    m_impl->acceptor.listen();
    m_impl->port = m_impl->acceptor.local_endpoint().port();
    asio::co_spawn(m_impl->ioc, m_impl->accept_loop(), asio::detached);
    m_impl->thread = std::thread([impl = m_impl.get()] {
        for (;;) {
            try {
                impl->ioc.run();
                return;
            } catch (...) {
                // a session that broke mid-way; the others go on
            }
        }
    });
}

FixtureHttpServer::~FixtureHttpServer()
{
    m_impl->ioc.stop();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
}

void FixtureHttpServer::add(FixtureRoute route)
{
    const std::lock_guard lock(m_impl->mutex);
    m_impl->routes.push_back(std::move(route));
}

std::uint16_t FixtureHttpServer::port() const
{
    return m_impl->port;
}

std::string FixtureHttpServer::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<RecordedRequest> FixtureHttpServer::requests() const
{
    const std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

void FixtureHttpServer::clear_requests()
{
    const std::lock_guard lock(m_impl->mutex);
    m_impl->requests.clear();
}

void FixtureHttpServer::set_on_request(std::function<void(const RecordedRequest&)> callback)
{
    const std::lock_guard lock(m_impl->mutex);
    m_impl->on_request = std::move(callback);
}

int FixtureHttpServer::max_in_flight() const
{
    const std::lock_guard lock(m_impl->mutex);
    return m_impl->max_in_flight;
}

std::uint16_t closed_loopback_port()
{
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    acceptor.close();
    return port;
}

} // namespace qv::test
