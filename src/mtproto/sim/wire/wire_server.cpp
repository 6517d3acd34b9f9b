/*
 * start builds one Dc per id, counting up from 1, and either every DC listens afterwards or none
 * does. Each Dc puts a key store and a request handler between its engine and the shared
 * sim::Server. Key operations travel as std::function jobs to the blocking runner while the
 * coroutine waits for the result. stop, dc and revoke_key work on the list that start filled, and
 * the address table is built from the ports the engines really got.
 */
#include "mtproto/sim/wire/wire_server.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstring>
#include <functional>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "mtproto/net/message_crypto.h"

namespace mtproto::sim::wire {

namespace net = qv::mtproto::net;
namespace asio = boost::asio;

namespace {

/// The keys of one DC, kept in the simulator's store (sim.db, owner-only) so that clients keep their
/// authorisation across restarts of `serve`; every read and write runs on the runner.
class StoreKeys final : public net::AuthKeyStore
{
public:
    StoreKeys(std::shared_ptr<Server> server, qv::BlockingRunner& runner, int dc_id)
        : m_server(std::move(server))
        , m_runner(runner)
        , m_dc_id(dc_id)
    {}

    asio::awaitable<std::optional<net::StoredKey>> find(std::int64_t key_id) override
    {
        // The job holds its own shared_ptr and plain values instead of this, so the server stays
        // alive for as long as the job does. The other methods follow the same pattern.
        auto server = m_server;
        // Jobs are named before co_await: GCC 12 destroys temporaries inside co_await twice.
        std::function<std::optional<WireKey>()> job = [server, key_id] {
            return server->find_wire_key(key_id);
        };
        const auto found = co_await qv::run_blocking<std::optional<WireKey>>(m_runner, std::move(job));
        if (!found || found->dc_id != m_dc_id)
            co_return std::nullopt; // a key is valid on the DC that made it
        auto key = net::AuthKey::from_bytes(net::Secret(
            std::string_view(reinterpret_cast<const char*>(found->key.data()), found->key.size())));
        // The id is worked out again from the stored bytes; if it differs from the id asked for,
        // the key counts as unknown.
        if (!key.ok() || key->id() != key_id)
            co_return std::nullopt;
        co_return net::StoredKey{std::move(*key), found->salt};
    }

    asio::awaitable<void> save(net::StoredKey key) override
    {
        auto server = m_server;
        const int dc = m_dc_id;
        const std::int64_t id = key.key.id();
        const std::int64_t salt = key.salt;
        AuthKey bytes{};
        // AuthKey is the plain 256-byte array here, not net::AuthKey, so the source must hold at
        // least that many bytes.
        std::memcpy(bytes.data(), key.key.key().data(), bytes.size());
        // The lambda is mutable because it zeroes its own captured copy once the server has taken
        // the key.
        std::function<void()> job = [server, id, dc, bytes, salt]() mutable {
            server->adopt_auth_key(id, dc, bytes, salt);
            std::fill(bytes.begin(), bytes.end(), 0);
        };
        // The job already has its copy, so the local one is wiped before the coroutine suspends
        // and its frame waits on the runner.
        std::fill(bytes.begin(), bytes.end(), 0);
        co_await qv::run_blocking<void>(m_runner, std::move(job));
    }

    asio::awaitable<void> save_salt(std::int64_t key_id, std::int64_t salt) override
    {
        auto server = m_server;
        std::function<void()> job = [server, key_id, salt] {
            server->set_wire_salt(key_id, salt);
        };
        co_await qv::run_blocking<void>(m_runner, std::move(job));
    }

    asio::awaitable<void> forget(std::int64_t key_id) override
    {
        auto server = m_server;
        std::function<void()> job = [server, key_id] {
            (void)server->forget_wire_key(key_id);
        };
        co_await qv::run_blocking<void>(m_runner, std::move(job));
    }

private:
    std::shared_ptr<Server> m_server;
    qv::BlockingRunner& m_runner;
    const int m_dc_id;
};

} // namespace

// Member order matters: the engine is built from keys and handler, so they are declared first,
// constructed before it and destroyed after it.
struct WireServer::Dc
{
    Dc(WireServer& owner, int dc_id, net::ServerOptions options)
        : keys(owner.m_server, owner.m_runner, dc_id)
        , handler(owner.m_server, owner.m_runner, dc_id, owner.m_table)
        , engine(owner.m_executor, std::move(options), owner.m_key, keys, handler, owner.m_server->clock())
    {}

    StoreKeys keys;
    WireHandler handler;
    net::MtprotoServer engine;
};

WireServer::WireServer(asio::any_io_executor executor,
                       std::shared_ptr<Server> server,
                       const net::RsaPrivateKey& key,
                       qv::BlockingRunner& runner,
                       WireOptions options)
    : m_executor(std::move(executor))
    , m_server(std::move(server))
    , m_key(key)
    , m_runner(runner)
    , m_options(std::move(options))
{}

WireServer::~WireServer() = default;

// Drops the listeners and table of an earlier start before building new ones.
qv::Result<void> WireServer::start()
{
    m_table.clear();
    m_dcs.clear();
    for (int dc = 1; dc <= m_options.dc_count; ++dc) {
        net::ServerOptions engine = m_options.engine;
        engine.address = m_options.address;
        // DC n gets first_port + n - 1, so with 24001 DC 3 listens on 24003. A first_port of 0 is
        // passed on as 0 for every DC, since adding to it would ask for ports 1, 2 and so on.
        engine.port =
            static_cast<std::uint16_t>(m_options.first_port == 0 ? 0 : m_options.first_port + dc - 1);
        engine.dc_id = dc;
        if (!engine.parse_runner)
            engine.parse_runner = &m_runner; // a hostile message is parsed beside the store's work
        if (m_options.layers) {
            // Capturing the shared_ptr by value keeps the layers alive for as long as the engine
            // holds this function.
            engine.layer_schema = [layers = m_options.layers](std::int32_t layer) {
                return layers->find(layer);
            };
        }
        // The options are copied, not moved, because the error message below still reads
        // engine.port.
        m_dcs.push_back(std::make_unique<Dc>(*this, dc, engine));
        if (auto started = m_dcs.back()->engine.start(); !started.ok()) {
            // Destroying the DCs already started gives up their ports, so a failure at DC 3 does
            // not leave 1 and 2 running.
            m_dcs.clear();
            m_table.clear();
            return qv::Error{started.error().code,
                             "DC " + std::to_string(dc) + " cannot listen on " + m_options.address + ":" +
                                 std::to_string(engine.port) + ": " + started.error().message};
        }
        // The port is asked of the engine after it started: with a requested port of 0 the real
        // one is known only now.
        m_table.push_back(DcAddress{dc, m_options.address, m_dcs.back()->engine.port()});
    }
    qv::log::get("mtproto.sim.wire")
        ->info("MTProto wire: serving {} DCs from {}", m_dcs.size(), dc_addresses_setting());
    return {};
}

// Stops the DCs one after another. The list must not change while this waits, so start has to stay
// away until it finishes. The table and the engines remain afterwards.
asio::awaitable<void> WireServer::stop()
{
    for (auto& dc : m_dcs)
        co_await dc->engine.stop();
}

std::string WireServer::dc_addresses_setting() const
{
    std::string out;
    for (const auto& dc : m_table) {
        if (!out.empty())
            out += ',';
        // A colon in the address marks IPv6, which needs brackets to keep it apart from the port:
        // 1=[::1]:24001.
        const bool v6 = dc.ip.find(':') != std::string::npos;
        out +=
            std::to_string(dc.dc_id) + "=" + (v6 ? "[" + dc.ip + "]" : dc.ip) + ":" + std::to_string(dc.port);
    }
    return out;
}

// Ids count from 1 and the vector from 0. An id of 0 or one above the DC count makes at() throw
// std::out_of_range. The reference lasts until the next start.
net::MtprotoServer& WireServer::dc(int dc_id)
{
    return m_dcs.at(static_cast<std::size_t>(dc_id - 1))->engine;
}

// The store forgets the key first and the connections close after, so a client that reconnects at
// once no longer finds it. Every DC is told, whether or not the store knew the key; the result
// says whether it did.
asio::awaitable<bool> WireServer::revoke_key(std::int64_t wire_id)
{
    auto server = m_server;
    std::function<bool()> job = [server, wire_id] {
        return server->forget_wire_key(wire_id);
    };
    const bool known = co_await qv::run_blocking<bool>(m_runner, std::move(job));
    for (auto& dc : m_dcs)
        dc->engine.close_key(wire_id);
    co_return known;
}

} // namespace mtproto::sim::wire
