/*
 * Runs an MTProto client in process against a simulated Server: a request is a lambda that calls
 * the server with this connection's Caller, and call() passes it through the simulated wire with
 * timeout, resends and disconnect handling. Public methods first resolve a PeerRef to an InputPeer
 * through the peer cache, then issue the call and feed the entities they get back into that cache.
 * The session key, own user id, peers and per-DC keys live in members and, for a file-backed
 * client, are mirrored to the session file. connect() has to come first, because call() refuses to
 * run while disconnected. Updates start with begin_updates(), which records a pts; after that,
 * server news and reconnects trigger difference fetches from the recorded positions.
 */
#include "mtproto/sim/sim_client.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.h"
#include "mtproto/download.h"
#include "mtproto/errors.h"
#include "mtproto/landed_send.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/detail/connection.h"
#include "mtproto/sim/server.h"
#include "mtproto/updates.h"
#include "mtproto/upload.h"

namespace mtproto::sim {

namespace {

// The DC on which a client without a session gets its first key; a PHONE_MIGRATE or USER_MIGRATE
// answer can move it elsewhere later.
constexpr int kClientHomeDc = 2;
// Upper bound on the messages or ids put in one call. Longer lists are cut into chunks of this
// size, so 250 ids go out as 100, 100 and 50.
constexpr int kClientPageLimit = 100;
// Least time between two dialog walks made to look up an unknown id, so that a run of bad ids does
// not fetch the whole dialog list again for each one.
constexpr auto kDialogWalkInterval = std::chrono::seconds(60);

// Whole seconds since the epoch by the server's clock, not the machine's, so the times written to
// the session file follow simulated time.
std::int64_t unix_now(qv::Clock& clock)
{
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

} // namespace

// For a session held in memory, or none yet; ensure_session_key() makes one on connect if it is
// empty. The wire is built from m_server because the server parameter has already been moved from,
// so m_server must be initialized before m_wire.
SimClient::SimClient(std::shared_ptr<Server> server,
                     asio::any_io_executor executor,
                     ClientOptions options,
                     std::optional<StringSession> session)
    : m_server(std::move(server))
    , m_executor(std::move(executor))
    , m_options(std::move(options))
    , m_wire(m_server->options().latency, m_server->clock())
    , m_id(next_connection_id())
    , m_session(std::move(session))
{}

// For a session kept in a file. Nothing is opened here: connect() reads the file, and until then
// the client has no key.
SimClient::SimClient(std::shared_ptr<Server> server,
                     asio::any_io_executor executor,
                     ClientOptions options,
                     std::filesystem::path session_name)
    : m_server(std::move(server))
    , m_executor(std::move(executor))
    , m_options(std::move(options))
    , m_wire(m_server->options().latency, m_server->clock())
    , m_id(next_connection_id())
    , m_file_backed(true)
    , m_session_name(std::move(session_name))
{}

SimClient::~SimClient() = default;

// Identity attached to a request. Without a session the key fields and dc_id keep their defaults,
// while the connection id and API credentials are filled in regardless. call() builds it afresh
// per attempt, so a key replaced by migrate() is picked up by the next try.
Caller SimClient::caller() const
{
    Caller c;
    if (m_session) {
        c.key_id = Server::key_id_of(m_session->auth_key);
        c.key_digest = Server::key_digest_of(m_session->auth_key);
        c.dc_id = m_session->dc_id;
    }
    c.client_id = m_id;
    c.api_id = m_options.api_id;
    c.api_hash = m_options.api_hash;
    return c;
}

namespace {

/// The send, once per random_id of the account: a second try is refused with RANDOM_ID_DUPLICATE, and a
/// send that fails gives the id back.
template <class F> auto once_per_random_id(Server& server, const Caller& c, std::int64_t random_id, F send)
{
    // The claim stays outside the try on purpose. If it is refused as a duplicate, the id belongs
    // to an earlier send, and releasing it here would let a third try post the message again.
    server.claim_random_id(c, random_id);
    try {
        return send();
    } catch (...) {
        // The send did not happen, so the id is freed; a resend, or a repeat after a missing file
        // part was repaired, can then claim the same id.
        server.release_random_id(c, random_id);
        throw;
    }
}

std::int64_t draw_random_id()
{
    // One engine per thread, seeded once on first use, so drawing needs no lock. The cast keeps
    // all 64 bits, so negative ids are normal.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return static_cast<std::int64_t>(random());
}

} // namespace

// Sends a message and returns it even if the answer to the first try was lost. In that case the
// resend is refused as a duplicate random_id, which shows that the message may already be posted,
// so the chat is searched for one matching `sent`. If none is found, the caller gets the original
// refusal. Other errors pass straight through.
template <class F>
Task<Message> SimClient::send_once(const char* method, std::optional<PeerId> peer, F handler, PeerRef where, LandedSend sent)
{
    // Carries the error out of the catch block, since C++ does not allow co_await inside a handler
    // and the search below has to await.
    std::exception_ptr refused;
    try {
        co_return co_await call(method, peer, std::move(handler));
    } catch (const RpcError& e) {
        if (!is_random_id_duplicate(e))
            throw;
        refused = std::current_exception();
    }
    auto landed = co_await find_landed_send(*this, std::move(where), std::move(sent));
    if (!landed)
        std::rethrow_exception(refused);
    co_return std::move(*landed);
}

// Convenience form for calls that are not file parts. It is not a coroutine itself: it hands back
// the task of the overload below.
template <class F>
auto SimClient::call(const char* method, std::optional<PeerId> peer, F handler)
    -> Task<std::invoke_result_t<F&, const Caller&>>
{
    return call(method, peer, std::move(handler), std::optional<int>());
}

// The path that requests take to the server. It runs the handler through call_once() and repeats
// it while is_resent() accepts the failure and tries remain. The handler may therefore run more
// than once, so one with side effects must tolerate that, as the sends do with their random_id.
// The result type is whatever the handler returns.
template <class F>
auto SimClient::call(const char* method, std::optional<PeerId> peer, F handler, std::optional<int> part)
    -> Task<std::invoke_result_t<F&, const Caller&>>
{
    // Retries come on top of the first try: 3 retries make 4 attempts, and a negative setting
    // counts as 0 and still makes one.
    const int attempts = 1 + std::max(0, m_options.request_retries);
    for (int attempt = 1;; ++attempt) {
        // Checked before each attempt, not just once, so a disconnect() during a failed try stops
        // the resends.
        if (!m_connected)
            throw ClientError::disconnected();
        std::exception_ptr failure;
        try {
            // The handler is passed without std::move because a later attempt needs it intact.
            // m_disconnected is the timer that disconnect() cancels.
            co_return co_await call_once(*m_server,
                                         m_wire,
                                         caller(),
                                         m_id,
                                         method,
                                         peer,
                                         handler,
                                         m_options.request_timeout,
                                         part,
                                         m_disconnected);
        } catch (const Error&) {
            // Just mtproto errors are candidates for a resend; other exceptions leave the loop at
            // once. The error is kept as an exception_ptr so that rethrowing it preserves its
            // concrete type.
            failure = std::current_exception();
        }
        if (!is_resent(failure) || attempt >= attempts)
            std::rethrow_exception(failure);
    }
}

// Writes the home session and own identity to the file. Does nothing for an in-memory client, or
// before a key exists, so callers need not check. Call it after the members it reads have been
// updated.
void SimClient::persist()
{
    if (!m_file || !m_session)
        return;
    SessionRecord record{m_session->dc_id,
                         m_session->ip,
                         m_session->port,
                         m_session->auth_key,
                         m_self_id,
                         m_self && m_self->is_bot};
    m_file->save(record, unix_now(m_server->clock()));
}

// Remembers a key for another DC, replacing an earlier one for the same DC, and mirrors it to the
// file if one is open. The home key is kept apart, in m_session.
void SimClient::keep_dc_key(int dc_id, const AuthKey& key)
{
    m_dc_keys.insert_or_assign(dc_id, key);
    if (m_file)
        m_file->save_dc_key(DcKey{dc_id, key}, unix_now(m_server->clock()));
}

void SimClient::forget_dc_key(int dc_id)
{
    m_dc_keys.erase(dc_id);
    if (m_file)
        m_file->forget_dc_key(dc_id);
}

// Gives a new client a key on the home DC. A session from a string or file is left alone, since
// replacing its key would lose the sign-in tied to it. The new key is saved at once, so the next
// open of the file finds it.
void SimClient::ensure_session_key()
{
    if (m_session)
        return;
    const auto grant = m_server->create_auth_key(kClientHomeDc, m_options.device);
    const auto endpoint = m_server->endpoint(grant.dc_id);
    m_session = StringSession{grant.dc_id, endpoint.ip, endpoint.port, grant.key};
    persist();
}

Task<void> SimClient::connect()
{
    // A second connect() is a no-op; without this check a file-backed client would try to open its
    // own session file again.
    if (m_connected)
        co_return;
    if (m_file_backed) {
        // Lets a test make the open fail as if another process held the file. The fault is taken
        // before the real open, so no lock is acquired when it fires.
        auto ctx = m_server->context(caller(), "session.open", std::nullopt);
        if (auto fault = m_server->faults().take(ctx); fault && fault->kind == Action::Kind::session_locked)
            throw ClientError::session_locked();
        // Opened and read off the loop; throws session_locked when held.
        m_file = co_await AsyncSessionFile::open(m_session_name, m_server->options().session_files);
        const SessionContents& held = m_file->contents();
        if (const auto& record = held.home) {
            m_session = StringSession{record->dc_id, record->ip, record->port, record->auth_key};
            // The user id from the file lets Self resolve from the cache and lets updates begin,
            // even before get_me() has fetched the full user.
            m_self_id = record->user_id;
        }
        for (const auto& peer : held.peers)
            (void)m_peers.remember(peer);
        // A stored key for the home DC is skipped, because m_session already holds the key used
        // there. With home 2 and stored keys for 2 and 4, just the one for 4 is taken over.
        for (const auto& kept : held.dc_keys)
            if (!m_session || kept.dc_id != m_session->dc_id)
                m_dc_keys.insert_or_assign(kept.dc_id, kept.auth_key);
    }
    ensure_session_key();
    // Has to be set before catch_up(), whose calls would otherwise throw
    // ClientError::disconnected().
    m_connected = true;
    // Used as a signal, not a clock: the expiry is the far end of time, so waiters wake when
    // disconnect() cancels it. Each connect makes a new one.
    m_disconnected = std::make_shared<asio::steady_timer>(m_executor, asio::steady_timer::time_point::max());
    // Back after a break: what landed meanwhile comes through updates.getDifference.
    co_await catch_up();
}

// Clears the flag first so that new calls fail while the file is closing. The waiters are woken
// last, after the close has finished, so code that resumes from wait_disconnected() can reopen the
// session file.
Task<void> SimClient::disconnect()
{
    m_connected = false;
    // Taken out of the member before the await, so persist() and learn() running meanwhile see no
    // file and do not write to one being closed.
    auto file = std::move(m_file);
    if (file)
        co_await file->close(); // releases the session file's lock
    if (m_disconnected)
        m_disconnected->cancel();
}

Task<void> SimClient::wait_disconnected()
{
    if (!m_connected || !m_disconnected)
        co_return;
    // A local reference keeps this timer alive while it is awaited, even if a reconnect puts a new
    // one in m_disconnected.
    auto timer = m_disconnected;
    boost::system::error_code ec;
    // Cancellation arrives as an error code. Redirecting it into ec turns the normal wake-up into
    // a plain return instead of an exception.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Asks the server instead of trusting local state, since a stored key may have been revoked. The
// two errors that mean the key is not signed in give false; others, such as a lost connection, are
// thrown so they are not mistaken for a signed-out account.
Task<bool> SimClient::is_authorized()
{
    auto server = m_server;
    try {
        auto handler = [server](const Caller& c) {
            return server->get_state(c);
        };
        co_return co_await call("updates.getState", std::nullopt, std::move(handler));
    } catch (const RpcError& e) {
        if (e.name() != "AUTH_KEY_UNREGISTERED" && e.name() != "SESSION_REVOKED")
            throw;
    }
    co_return false;
}

// Moves the home to another DC with a fresh key, dropping the old one. The new key is not signed
// in, so the caller must repeat its login request afterwards.
Task<void> SimClient::migrate(int dc_id)
{
    const auto grant = m_server->create_auth_key(dc_id, m_options.device);
    const auto endpoint = m_server->endpoint(grant.dc_id);
    m_session = StringSession{grant.dc_id, endpoint.ip, endpoint.port, grant.key};
    m_dc_keys.erase(grant.dc_id); // the home's own key takes its place
    persist();
    co_return;
}

Task<ExportedAuthorization> SimClient::export_authorization(int dc_id)
{
    auto server = m_server;
    auto handler = [server, dc_id](const Caller& c) {
        return server->export_authorization(c, dc_id);
    };
    co_return co_await call("auth.exportAuthorization", std::nullopt, handler);
}

// Requests a login code, following at most one redirect. With home 2 and an answer of
// PHONE_MIGRATE to DC 4, hop 0 migrates to 4 and hop 1 asks again there; a second redirect is
// thrown, which prevents an endless bounce between DCs.
Task<SentCode> SimClient::send_code(std::string phone, bool force_sms)
{
    auto server = m_server;
    for (int hop = 0;; ++hop) {
        // Takes the DC out of the catch block, because migrate() must be awaited and that is not
        // allowed inside a handler.
        std::optional<int> target;
        try {
            auto handler = [server, phone, force_sms](const Caller& c) {
                return server->send_code(c, phone, force_sms);
            };
            co_return co_await call("auth.sendCode", std::nullopt, std::move(handler));
        } catch (const RpcError& e) {
            if (hop > 0 || e.name() != "PHONE_MIGRATE" || !e.dc())
                throw;
            target = e.dc();
        }
        co_await migrate(*target); // the client follows the redirect; callers never see it
    }
}

Task<User> SimClient::sign_in(std::string phone, std::string code, std::string phone_code_hash)
{
    auto server = m_server;
    auto handler = [server, phone, code, phone_code_hash](const Caller& c) {
        return server->sign_in(c, phone, code, phone_code_hash);
    };
    std::exception_ptr refusal;
    try {
        User user = co_await call("auth.signIn", std::nullopt, std::move(handler));
        set_self(user);
        co_return user;
    } catch (const RpcError& e) {
        // If the answer to a successful sign-in was lost, the resend can be refused although the
        // key is now signed in. For errors that fit this case, self_or() asks the server who the
        // key belongs to before giving up.
        if (!may_follow_a_landed_sign_in(e))
            throw;
        refusal = std::current_exception();
    }
    co_return co_await self_or(refusal);
}

// Returns the signed-in user if there is one, otherwise rethrows the login refusal. An RpcError
// from get_me() is dropped because the refusal tells the caller more; client-side errors such as a
// disconnect still propagate. On success get_me() also records and saves the identity.
Task<User> SimClient::self_or(std::exception_ptr refusal)
{
    std::optional<User> me;
    try {
        me = co_await get_me();
    } catch (const RpcError&) { // NOLINT(bugprone-empty-catch): the key is not signed in
    }
    if (!me)
        std::rethrow_exception(refusal);
    co_return *me;
}

// Second login step for accounts with a password. It treats a refusal after a lost answer in the
// same way as sign_in().
Task<User> SimClient::check_password(std::string password)
{
    auto server = m_server;
    auto handler = [server, password](const Caller& c) {
        return server->check_password(c, password);
    };
    std::exception_ptr refusal;
    try {
        User user = co_await call("auth.checkPassword", std::nullopt, std::move(handler));
        set_self(user);
        co_return user;
    } catch (const RpcError& e) {
        if (!may_follow_a_landed_sign_in(e))
            throw;
        refusal = std::current_exception();
    }
    co_return co_await self_or(refusal);
}

// Brings a bot fully up: connects if needed, reuses a key that is already signed in, and otherwise
// imports the token with at most one USER_MIGRATE hop. Updates begin once the user is known, since
// begin_updates() returns without effect while m_self_id is empty.
Task<User> SimClient::start_bot(std::string token)
{
    if (!m_connected)
        co_await connect();
    if (co_await is_authorized()) {
        User me = co_await get_me();
        co_await begin_updates();
        co_return me;
    }
    auto server = m_server;
    for (int hop = 0;; ++hop) {
        std::optional<int> target;
        try {
            auto handler = [server, token](const Caller& c) {
                return server->import_bot_authorization(c, token);
            };
            User user = co_await call("auth.importBotAuthorization", std::nullopt, std::move(handler));
            set_self(user);
            co_await begin_updates();
            co_return user;
        } catch (const RpcError& e) {
            if (hop > 0 || e.name() != "USER_MIGRATE" || !e.dc())
                throw;
            target = e.dc();
        }
        co_await migrate(*target);
    }
}

// Signs out on the server first; if that call throws, local state is left as it was. Afterwards
// the identity, keys and update positions are dropped. Clearing m_pts also lets begin_updates()
// subscribe again after a new login.
Task<void> SimClient::log_out()
{
    auto server = m_server;
    auto handler = [server](const Caller& c) {
        server->log_out(c);
        return true;
    };
    co_await call("auth.logOut", std::nullopt, std::move(handler));
    // Must come before disconnect(), which takes m_file away and closes it.
    if (m_file)
        m_file->clear_session();
    m_session.reset();
    m_dc_keys.clear();
    m_self.reset();
    m_self_id.reset();
    m_update_watch.reset();
    m_callback_watch.reset();
    m_pts.reset();
    m_channels.clear();
    co_await disconnect();
}

// Empty when there is no session, and also for a file-backed client, whose session lives in its
// file.
std::string SimClient::session_string() const
{
    return m_session && !m_file_backed ? encode_string_session(*m_session) : std::string();
}

ConnectionInfo SimClient::connection_info() const
{
    if (!m_session)
        return ConnectionInfo{0, {}, 0, m_connected};
    return ConnectionInfo{m_session->dc_id, m_session->ip, m_session->port, m_connected};
}

void SimClient::set_home_endpoint(int dc_id, std::string ip, int port)
{
    if (!m_session || m_session->dc_id != dc_id)
        return; // a key is valid on its own DC only
    m_session->ip = std::move(ip);
    m_session->port = port;
    persist();
}

Task<ServerConfig> SimClient::get_config()
{
    auto server = m_server;
    auto handler = [server](const Caller& c) {
        return server->get_config(c);
    };
    co_return co_await call("help.getConfig", std::nullopt, std::move(handler));
}

std::int64_t SimClient::upload_size_limit() const
{
    // The premium limit applies to user accounts only. Until m_self is known, the ordinary limit
    // is reported, even for a premium account.
    return m_server->upload_size_limit(m_self && m_self->premium && !m_self->is_bot);
}

// Records who the key belongs to. The id must be set before persist(), which writes it into the
// session record. is_self is forced on, so the cached copy is marked as own whatever the server
// sent.
void SimClient::set_self(const User& user)
{
    m_self = user;
    m_self->is_self = true;
    m_self_id = user.id;
    learn(user);
    persist();
}

// Puts an entity in the peer cache so that it can later be addressed by a bare id. The file is
// written just when the cache reports a change, so repeated sightings of the same peer in dialogs
// or updates cost no disk writes.
void SimClient::learn(const Entity& entity)
{
    bool changed = false;
    const CachedPeer& peer = m_peers.learn(entity, &changed);
    if (m_file && changed)
        m_file->save_peer(peer, unix_now(m_server->clock()));
}

Task<User> SimClient::get_me()
{
    // Once known, the user is served from memory without a call, so later changes to the profile
    // do not show here until m_self is set again.
    if (m_self)
        co_return *m_self;
    auto server = m_server;
    auto handler = [server](const Caller& c) {
        return server->get_self(c);
    };
    User user = co_await call("users.getUsers", std::nullopt, std::move(handler));
    set_self(user);
    co_return user;
}

// Looks a reference up without touching the network. Self is passed along separately; if just the
// id is known, from the session file, its access_hash is given as 0.
std::optional<InputPeer> SimClient::cached_input_peer(const PeerRef& ref) const
{
    std::optional<InputPeer> self;
    if (m_self_id)
        self = InputPeer{PeerKind::user, *m_self_id, m_self ? m_self->access_hash : 0};
    return m_peers.find(ref, self);
}

// Gets the current entity from the server and refreshes the cache. The method name follows the
// peer kind, so the call appears under the name that the real API would use for it.
Task<Entity> SimClient::fetch(InputPeer peer)
{
    auto server = m_server;
    const char* method = peer.kind == PeerKind::user      ? "users.getUsers"
                         : peer.kind == PeerKind::channel ? "channels.getChannels"
                                                          : "messages.getChats";
    auto handler = [server, peer](const Caller& c) {
        return server->get_entity(c, peer);
    };
    Entity entity = co_await call(method, marked_id(peer), std::move(handler));
    learn(entity);
    co_return entity;
}

// Refreshes the peer cache from the dialog list, for an id that is not cached. True means a walk
// was made and the lookup is worth repeating. Bots get false, as does a call within the interval:
// after a walk at second 0, a miss at second 30 walks nothing and one at second 60 walks again. An
// explicit get_dialogs() also restarts the interval.
Task<bool> SimClient::walk_dialogs_once()
{
    if (m_self && m_self->is_bot)
        co_return false;
    const auto now = m_server->clock().steady_now();
    if (m_last_dialog_walk && now - *m_last_dialog_walk < kDialogWalkInterval)
        co_return false;
    (void)co_await get_dialogs(0);
    co_return true;
}

// Resolves a reference by its form: own account, ready InputPeer, bare id, phone number, or
// username. A bare id cannot be looked up by itself, so it needs a cached access hash, a bot's
// right to name a channel, or a dialog walk that turns it up; failing these, entity_not_found is
// thrown.
Task<Entity> SimClient::get_entity(PeerRef ref)
{
    if (std::holds_alternative<Self>(ref.v) ||
        (std::holds_alternative<std::string>(ref.v) && is_self_text(std::get<std::string>(ref.v))))
        co_return co_await get_me();
    if (const auto* peer = std::get_if<InputPeer>(&ref.v))
        co_return co_await fetch(*peer);
    if (const auto* id = std::get_if<PeerId>(&ref.v)) {
        if (const auto cached = cached_input_peer(ref))
            co_return co_await fetch(*cached);
        const bool bot = m_self && m_self->is_bot;
        // A bot has no dialog walk to fall back on, so an unknown channel is tried with access
        // hash 0.
        if (bot && kind_of(*id) == PeerKind::channel)
            co_return co_await fetch(InputPeer{PeerKind::channel, bare_id(*id), 0});
        if (!bot && co_await walk_dialogs_once())
            if (const auto cached = cached_input_peer(ref))
                co_return co_await fetch(*cached);
        throw ClientError::entity_not_found(describe(ref));
    }
    // By now the reference can only be text: the other alternatives have returned or thrown above.
    const auto text = peer_text(std::get<std::string>(ref.v));
    auto server = m_server;
    if (text.starts_with('+')) {
        if (const auto cached = cached_input_peer(ref))
            co_return co_await fetch(*cached);
        std::optional<User> user;
        try {
            auto handler = [server, text](const Caller& c) {
                return server->resolve_phone(c, text);
            };
            user = co_await call("contacts.resolvePhone", std::nullopt, std::move(handler));
        } catch (const RpcError& e) {
            // Reported to the caller as entity_not_found, like an unknown id, while other server
            // errors keep their own type.
            if (e.name() != "PHONE_NOT_OCCUPIED")
                throw;
        }
        if (!user)
            throw ClientError::entity_not_found(describe(ref));
        learn(*user);
        co_return *user;
    }
    auto handler = [server, text](const Caller& c) {
        return server->resolve_username(c, text);
    };
    Entity entity = co_await call("contacts.resolveUsername", std::nullopt, std::move(handler));
    learn(entity);
    co_return entity;
}

// The usual first step of the peer methods. A cached peer costs no call; otherwise get_entity()
// does the full lookup and caches what it finds.
Task<InputPeer> SimClient::get_input_peer(PeerRef ref)
{
    if (const auto cached = cached_input_peer(ref))
        co_return *cached;
    co_return input_peer(co_await get_entity(std::move(ref)));
}

// Fetches the dialog list and learns its entities. The limit trims the returned list after the
// learning, so even get_dialogs(5) leaves the rest of the peers resolvable. A limit of 0 or less
// returns the whole list.
Task<std::vector<Dialog>> SimClient::get_dialogs(int limit)
{
    auto server = m_server;
    auto handler = [server](const Caller& c) {
        return server->get_dialogs(c);
    };
    auto dialogs = co_await call("messages.getDialogs", std::nullopt, std::move(handler));
    for (const auto& dialog : dialogs)
        learn(dialog.entity);
    m_last_dialog_walk = m_server->clock().steady_now();
    if (limit > 0 && dialogs.size() > static_cast<std::size_t>(limit))
        dialogs.resize(static_cast<std::size_t>(limit));
    co_return dialogs;
}

Task<std::vector<User>> SimClient::get_contacts()
{
    auto server = m_server;
    auto handler = [server](const Caller& c) {
        return server->get_contacts(c);
    };
    auto users = co_await call("contacts.getContacts", std::nullopt, std::move(handler));
    for (const auto& user : users)
        learn(Entity(user));
    co_return users;
}

Task<ParticipantInfo> SimClient::get_participant(PeerRef channel, PeerRef user)
{
    const auto ch = co_await get_input_peer(std::move(channel));
    const auto who = co_await get_input_peer(std::move(user));
    auto server = m_server;
    auto handler = [server, ch, who](const Caller& c) {
        return server->get_participant(c, ch, who);
    };
    co_return co_await call("channels.getParticipant", marked_id(ch), std::move(handler));
}

// The users are resolved one after another before the invite is made, so a single unknown user
// fails the whole request with nobody invited. The handler's true is a filler: call() takes its
// result type from the handler, and the value is dropped here.
Task<void> SimClient::invite_to_channel(PeerRef channel, std::vector<PeerRef> users)
{
    const auto ch = co_await get_input_peer(std::move(channel));
    std::vector<InputPeer> peers;
    for (auto& user : users)
        peers.push_back(co_await get_input_peer(std::move(user)));
    auto server = m_server;
    auto handler = [server, ch, peers](const Caller& c) {
        server->invite_to_channel(c, ch, peers);
        return true;
    };
    co_await call("channels.inviteToChannel", marked_id(ch), std::move(handler));
}

Task<void> SimClient::edit_admin(PeerRef channel, PeerRef user, AdminRights rights, std::string rank)
{
    const auto ch = co_await get_input_peer(std::move(channel));
    const auto who = co_await get_input_peer(std::move(user));
    auto server = m_server;
    auto handler = [server, ch, who, rights, rank](const Caller& c) {
        server->edit_admin(c, ch, who, rights, rank);
        return true;
    };
    co_await call("channels.editAdmin", marked_id(ch), std::move(handler));
}

// Collects pages, newest first, until the limit is met or a page comes back short. With a limit of
// 250 over a long history the page limits are 100, 100 and 50. A limit of 0 or less means one page
// of up to 100.
Task<HistoryPage> SimClient::get_history(PeerRef peer, HistoryQuery query)
{
    const auto target = co_await get_input_peer(std::move(peer));
    auto server = m_server;
    HistoryPage result;
    int remaining = query.limit > 0 ? query.limit : kClientPageLimit;
    bool first = true;
    while (remaining > 0) {
        HistoryQuery page_query = query;
        page_query.limit = std::min(remaining, kClientPageLimit);
        auto handler = [server, target, page_query](const Caller& c) {
            return server->get_history(c, target, page_query);
        };
        auto page = co_await call("messages.getHistory", marked_id(target), std::move(handler));
        // The total is taken from the first page, before offset_id starts moving.
        if (first)
            result.total_count = page.total_count;
        first = false;
        const auto got = static_cast<int>(page.messages.size());
        for (auto& m : page.messages)
            result.messages.push_back(std::move(m));
        remaining -= got;
        // A page shorter than asked for means that the history has run out. This also ends the
        // loop on an empty page, where back() would have nothing to read.
        if (got < page_query.limit || result.messages.empty())
            break;
        // The next page continues from the last, and so oldest, message collected so far.
        query.offset_id = result.messages.back().id;
    }
    co_return result;
}

// Returns a cursor that fetches windows on demand; nothing is sent here. The closure owns the
// client, so the cursor stays usable after the caller drops its own reference, and the shared
// target slot lets the peer be resolved once, on the first window, and reused after that.
std::unique_ptr<MessageCursor> SimClient::iter_messages(PeerRef peer, IterQuery query)
{
    auto self = shared_from_this();
    auto target = std::make_shared<std::optional<InputPeer>>();
    HistoryFetch fetch = [self, peer = std::move(peer), target](HistoryWindow window) {
        return self->history_window(peer, target, window);
    };
    return make_history_cursor(std::move(fetch), std::move(query));
}

Task<HistoryAnswer> SimClient::history_window(PeerRef peer,
                                              std::shared_ptr<std::optional<InputPeer>> target,
                                              HistoryWindow window)
{
    if (!*target)
        *target = co_await get_input_peer(std::move(peer));
    const InputPeer resolved = **target;
    // The window as the wire front end reads messages.getHistory and messages.search: a negative add_offset
    // asks for the ids from offset_id on.
    HistoryQuery page_query;
    page_query.limit = window.limit;
    page_query.offset_id = window.offset_id;
    page_query.min_id = window.min_id;
    page_query.max_id = window.max_id;
    const bool oldest_first = window.add_offset < 0;
    // Walking upwards has to include offset_id itself, so the bound is lowered by one: offset 500
    // becomes 499, and 500 is then the first id above it. An offset of 0 means no bound and is
    // left alone, as it would turn into -1.
    if (oldest_first && page_query.offset_id > 0)
        page_query.offset_id -= 1;
    auto server = m_server;
    const std::string search = window.search;
    auto handler = [server, resolved, page_query, search, oldest_first](const Caller& c) {
        return server->get_history(c, resolved, page_query, search, oldest_first);
    };
    // A text makes the window a messages.search, so its calls and stored faults go by that name.
    const char* method = search.empty() ? "messages.getHistory" : "messages.search";
    auto page = co_await call(method, marked_id(resolved), std::move(handler));
    HistoryAnswer answer;
    // Counted before the messages are moved into the answer, since page.messages must not be
    // relied on afterwards.
    answer.listed = static_cast<int>(page.messages.size());
    answer.messages = std::move(page.messages);
    if (oldest_first)
        std::reverse(answer.messages.begin(), answer.messages.end()); // answers are newest first
    co_return answer;
}

// Fetches messages by id in chunks of up to 100 and joins the answers in the order of the chunks.
// An empty id list makes no message call, though the peer is still resolved.
Task<std::vector<std::optional<Message>>> SimClient::get_messages(PeerRef peer, std::vector<MessageId> ids)
{
    const auto target = co_await get_input_peer(std::move(peer));
    auto server = m_server;
    const char* method = target.kind == PeerKind::channel ? "channels.getMessages" : "messages.getMessages";
    std::vector<std::optional<Message>> out;
    for (std::size_t start = 0; start < ids.size(); start += kClientPageLimit) {
        const auto end = std::min(ids.size(), start + kClientPageLimit);
        std::vector<MessageId> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                     ids.begin() + static_cast<std::ptrdiff_t>(end));
        auto handler = [server, target, chunk](const Caller& c) {
            return server->get_messages(c, target, chunk);
        };
        auto part = co_await call(method, marked_id(target), std::move(handler));
        for (auto& m : part)
            out.push_back(std::move(m));
    }
    co_return out;
}

Task<Message> SimClient::send_message(PeerRef peer, FormattedText text, SendOptions options)
{
    const PeerRef where = peer;
    // Read before the peer is resolved and the first try is made, so a message posted by a try
    // whose answer was lost is not older than this time when find_landed_send() looks for it.
    const SysTime since = m_server->clock().system_now();
    const auto target = co_await get_input_peer(std::move(peer));
    auto server = m_server;
    // One random_id for every try, as on the wire: a resend after a lost answer runs once.
    const std::int64_t random_id = options.random_id.value_or(draw_random_id());
    auto handler = [server, target, text, random_id, markup = std::move(options.buttons)](const Caller& c) {
        return once_per_random_id(*server, c, random_id, [&] {
            return server->send_message(c, target, text, markup);
        });
    };
    // What a landed copy must look like: this text, no file name, -1 for no file size, not before
    // `since`, and no stored media id.
    LandedSend sent{text, std::nullopt, -1, since, std::nullopt};
    co_return co_await send_once("messages.sendMessage", marked_id(target), std::move(handler), where, std::move(sent));
}

Task<Message> SimClient::edit_message(PeerRef peer, MessageId id, EditOptions options)
{
    const auto target = co_await get_input_peer(std::move(peer));
    auto server = m_server;
    auto handler = [server,
                    target,
                    id,
                    text = std::move(options.text),
                    markup = options.buttons.value_or(ReplyMarkup{})](const Caller& c) {
        return server->edit_message(c, target, id, text, markup);
    };
    co_return co_await call("messages.editMessage", marked_id(target), std::move(handler));
}

Task<void> SimClient::answer_callback(std::int64_t query_id, std::string text, bool alert)
{
    // A query is answered once per client; a repeat for the same id returns quietly without a
    // call.
    if (!m_answered.first(query_id))
        co_return;
    auto server = m_server;
    auto handler = [server, query_id, text = std::move(text), alert](const Caller& c) {
        server->answer_callback(c, query_id, text, alert);
        return true;
    };
    (void)co_await call("messages.setBotCallbackAnswer", std::nullopt, std::move(handler));
}

// For a media item, its largest thumbnail is fetched; for a peer, the profile photo. The peer is
// fetched again first, so has_photo is current. Peers that are not users, and users without a
// photo, give nullopt without a download.
Task<std::optional<Bytes>> SimClient::download_thumbnail(ThumbSource source)
{
    const auto* peer = std::get_if<InputPeer>(&source);
    if (!peer)
        co_return co_await download_largest_thumbnail(*this, std::get<Media>(source));
    const auto entity = co_await fetch(*peer);
    const auto* user = std::get_if<User>(&entity);
    if (!user || !user->has_photo)
        co_return std::nullopt;
    const auto target = input_peer(entity);
    auto server = m_server;
    auto handler = [server, target](const Caller& c) {
        return server->get_profile_photo(c, target);
    };
    co_return co_await call("upload.getFile", marked_id(target), std::move(handler));
}

Task<std::string> SimClient::export_invite(PeerRef chat)
{
    const auto target = co_await get_input_peer(std::move(chat));
    auto server = m_server;
    auto handler = [server, target](const Caller& c) {
        return server->export_invite(c, target);
    };
    co_return co_await call("messages.exportChatInvite", marked_id(target), std::move(handler));
}

Task<void> SimClient::revoke_invite(PeerRef chat, std::string link)
{
    const auto target = co_await get_input_peer(std::move(chat));
    auto server = m_server;
    auto handler = [server, target, link](const Caller& c) {
        server->revoke_invite(c, target, link);
        return true;
    };
    (void)co_await call("messages.editExportedChatInvite", marked_id(target), std::move(handler));
}

// Every participant found is learned before the limit trims the list, so members beyond the limit
// can still be addressed by id later.
Task<std::vector<Participant>>
SimClient::get_participants(PeerRef channel, ParticipantFilter filter, int limit)
{
    const auto target = co_await get_input_peer(std::move(channel));
    auto server = m_server;
    auto handler = [server, target, filter](const Caller& c) {
        return server->get_participants(c, target, filter);
    };
    auto found = co_await call("channels.getParticipants", marked_id(target), std::move(handler));
    for (const auto& p : found)
        learn(Entity(p.user));
    if (limit > 0 && found.size() > static_cast<std::size_t>(limit))
        found.resize(static_cast<std::size_t>(limit));
    co_return found;
}

// Not served by the simulator yet: later slices add them.

Task<void> SimClient::edit_banned(PeerRef channel, PeerRef user, BannedRights rights)
{
    const auto ch = co_await get_input_peer(std::move(channel));
    const auto who = co_await get_input_peer(std::move(user));
    auto server = m_server;
    auto handler = [server, ch, who, rights](const Caller& c) {
        server->edit_banned(c, ch, who, rights);
        return true;
    };
    co_await call("channels.editBanned", marked_id(ch), std::move(handler));
}

// Deletes in chunks of up to 100 and adds up the affected counts. If a later chunk fails, the
// exception replaces the total, although the earlier chunks have already been processed.
Task<Affected> SimClient::delete_messages(PeerRef peer, std::vector<MessageId> ids, bool revoke)
{
    const auto resolved = co_await get_input_peer(std::move(peer));
    // Outside channels the ids are the account's own numbering, as messages.deleteMessages takes them.
    const InputPeer target =
        resolved.kind == PeerKind::channel ? resolved : InputPeer{PeerKind::user, 0, 0};
    const char* method = target.kind == PeerKind::channel ? "channels.deleteMessages" : "messages.deleteMessages";
    auto server = m_server;
    Affected total;
    for (std::size_t start = 0; start < ids.size(); start += kClientPageLimit) {
        const auto end = std::min(ids.size(), start + kClientPageLimit);
        std::vector<MessageId> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                     ids.begin() + static_cast<std::ptrdiff_t>(end));
        auto handler = [server, target, chunk, revoke](const Caller& c) {
            return server->delete_messages(c, target, chunk, revoke);
        };
        // The call is labelled with the real chat, while the server gets the blank peer built
        // above for chats outside channels. Faults set for that chat therefore still match.
        const Affected part = co_await call(method, marked_id(resolved), std::move(handler));
        total.count += part.count;
    }
    co_return total;
}

// Copies messages in chunks of up to 100 and returns the results joined in chunk order. The random
// ids of a chunk are fixed before its call, so resends repeat the same ones.
Task<std::vector<std::optional<Message>>>
SimClient::forward_messages(PeerRef to, PeerRef from, std::vector<MessageId> ids, ForwardOptions options)
{
    const auto target = co_await get_input_peer(std::move(to));
    const auto source = co_await get_input_peer(std::move(from));
    auto server = m_server;
    std::vector<std::optional<Message>> out;
    // Telegram takes at most 100 ids a call.
    for (std::size_t start = 0; start < ids.size(); start += kClientPageLimit) {
        const auto end = std::min(ids.size(), start + kClientPageLimit);
        std::vector<MessageId> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                     ids.begin() + static_cast<std::ptrdiff_t>(end));
        // One random id per source for every try, as on the wire: a resend after a lost answer copies
        // nothing.
        std::vector<std::int64_t> random_ids;
        // The caller's ids are used only if there is one for each source message; with any other
        // count, fresh ones are drawn. They are indexed by position in the full list, so the
        // second chunk starts at random_ids[100].
        const bool kept = options.random_ids.size() == ids.size();
        for (std::size_t i = start; i < end; ++i)
            random_ids.push_back(kept ? options.random_ids[i] : draw_random_id());
        auto handler = [server, source, target, chunk, random_ids, options](const Caller& c) {
            return server->forward_messages(c, source, chunk, random_ids, target, options);
        };
        for (auto& m : co_await call("messages.forwardMessages", marked_id(target), std::move(handler)))
            out.push_back(std::move(m));
    }
    co_return out;
}

Task<void> SimClient::send_chat_action(PeerRef peer, ChatAction action)
{
    const auto target = co_await get_input_peer(std::move(peer));
    auto server = m_server;
    auto handler = [server, target, action](const Caller& c) {
        server->send_chat_action(c, target, action);
        return true;
    };
    (void)co_await call("messages.setTyping", marked_id(target), std::move(handler));
}

void SimClient::set_update_handler(UpdateHandler handler)
{
    m_update_handler = std::move(handler);
}

// Starts the flow of updates once per login. It does nothing if updates are switched off, no
// handler is set, the user is unknown, or m_pts is already set, which marks that updates have
// begun. So the handler has to be installed before this runs.
Task<void> SimClient::begin_updates()
{
    if (!m_options.receive_updates || !m_update_handler || m_pts || !m_self_id)
        co_return;
    auto server = m_server;
    auto state = [server](const Caller& c) {
        return server->update_state(c);
    };
    // The position is read before the watch is placed. A message landing between the two brings no
    // news by itself, but the next catch-up starts from this pts and includes it.
    m_pts = (co_await call("updates.getState", std::nullopt, std::move(state))).pts;
    // The watches hold a weak reference, so being subscribed does not keep the client alive, and
    // news that arrives after its destruction is dropped.
    const std::weak_ptr<SimClient> weak = weak_from_this();
    const auto executor = m_executor;
    m_update_watch = m_server->watch_updates(*m_self_id, [weak, executor](const UpdateNews& news) {
        // Posted to the client's executor instead of handled inside the server's callback. The
        // connection is checked when the task runs, as it may have closed in between; such news is
        // picked up by the catch-up on reconnect.
        asio::post(executor, [weak, news] {
            if (auto self = weak.lock(); self && self->m_connected)
                self->heard(news);
        });
    });
    // Presses are not in the difference: a client that is not connected misses them, as on Telegram.
    m_callback_watch =
        m_server->watch_callback_queries(*m_self_id, [weak, executor](const CallbackQuery& query) {
            asio::post(executor, [weak, query] {
                if (auto self = weak.lock(); self && self->m_connected) {
                    // The sender is learned first, so the handler can address the person who
                    // pressed the button right away.
                    self->learn(Entity(query.sender));
                    dispatch_update(self->m_executor, self->m_update_handler, query, self->m_options.label);
                }
            });
        });
}

// Turns a notice into a fetch: news carries a position, not the messages. Channel 0 stands for the
// account's common sequence; other values name a channel with its own pts. The spawned task holds
// the client, since nobody waits for it.
void SimClient::heard(const UpdateNews& news)
{
    const auto self = shared_from_this();
    if (news.channel == 0) {
        asio::co_spawn(
            m_executor, [self]() -> Task<void> { co_await self->catch_up_common(); }, asio::detached);
        return;
    }
    // A channel first heard of is followed from just before this post.
    m_channels.learn(news.channel, news.pts - 1);
    asio::co_spawn(
        m_executor,
        [self, channel = news.channel]() -> Task<void> { co_await self->catch_up_channel(channel); },
        asio::detached);
}

Task<void> SimClient::catch_up()
{
    co_await catch_up_common();
    for (const auto channel : m_channels.channels())
        co_await catch_up_channel(channel);
}

// Fetches what a channel has posted since its stored pts, round by round, and dispatches it.
// Failures are logged and not thrown, because connect() awaits this too and a channel that cannot
// be read should not make connecting fail. Without m_pts updates have not begun, and nothing is
// fetched.
Task<void> SimClient::catch_up_channel(std::int64_t channel)
{
    if (!m_pts)
        co_return;
    auto server = m_server;
    // One round; true asks for another. The closure is kept in a named variable because a
    // coroutine lambda reads its captures from the closure object, which must outlive the awaits
    // in run().
    const std::function<Task<bool>()> round = [this, server, channel]() -> Task<bool> {
        const auto pts = m_channels.pts(channel);
        if (!pts)
            co_return false;
        const auto cached = m_peers.find(PeerRef(marked_channel(channel)), std::nullopt);
        // A bot may name a channel it belongs to by id alone.
        const InputPeer input{PeerKind::channel, channel, cached ? cached->access_hash : 0};
        auto fetch = [server, input, from = *pts](const Caller& c) {
            auto difference = server->get_channel_difference(c, input, from, kClientPageLimit);
            // The channel and the senders are looked up in the same request as the messages, so
            // the updates can be built with their entities without further calls.
            std::vector<PeerId> ids{marked_channel(input.id)};
            for (const auto& m : difference.messages)
                ids.push_back(m.sender);
            return std::pair{std::move(difference), server->entities_for(c, ids)};
        };
        std::optional<std::pair<ChannelDifference, std::vector<Entity>>> answer;
        try {
            answer = co_await call("updates.getChannelDifference", marked_channel(channel), std::move(fetch));
        } catch (const RpcError& e) {
            // Errors that mean the account can no longer read the channel drop it from the
            // followed set, so reconnects stop asking for it. Others go to the outer catch and
            // leave the channel followed.
            if (!ends_channel_feed(e))
                throw;
            qv::log::get("mtproto.sim")
                ->info(
                    "MTProto: {} no longer follows channel {}: {}", m_options.label, channel, e.raw_name());
            m_channels.forget(channel);
            co_return false;
        }
        auto& [difference, entities] = *answer;
        for (const auto& entity : entities)
            learn(entity);
        for (auto& update : new_messages(difference.messages, entities))
            dispatch_update(m_executor, m_update_handler, std::move(update), m_options.label);
        // Advanced after the dispatch, so an exception earlier in the round leaves the old
        // position and the same stretch is asked for again.
        m_channels.set(channel, difference.pts);
        co_return !difference.final;
    };
    try {
        co_await m_channels.catch_up(channel).run(round);
    } catch (const std::exception& e) {
        // The next news or reconnect asks again from the same pts: nothing is lost.
        qv::log::get("mtproto.sim")
            ->warn(
                "MTProto: {} cannot fetch the updates of channel {}: {}", m_options.label, channel, e.what());
    }
}

// The counterpart of catch_up_channel() for the account's common sequence. If a partial answer
// from pts 100 ends at 180, m_pts becomes 180 and another round continues from there, until an
// answer is not partial.
Task<void> SimClient::catch_up_common()
{
    if (!m_pts)
        co_return;
    auto server = m_server;
    const std::function<Task<bool>()> round = [this, server]() -> Task<bool> {
        const std::int64_t pts = *m_pts;
        auto fetch = [server, pts](const Caller& c) {
            auto difference = server->get_difference(c, pts);
            std::vector<PeerId> ids;
            for (const auto& m : difference.messages)
                ids.push_back(m.sender);
            return std::pair{std::move(difference), server->entities_for(c, ids)};
        };
        auto [difference, entities] = co_await call("updates.getDifference", std::nullopt, std::move(fetch));
        for (const auto& entity : entities)
            learn(entity);
        for (auto& update : new_messages(difference.messages, entities))
            dispatch_update(m_executor, m_update_handler, std::move(update), m_options.label);
        m_pts = difference.state.pts;
        co_return difference.partial;
    };
    try {
        co_await m_catch_up.run(round);
    } catch (const std::exception& e) {
        // The next news or reconnect asks again from the same pts: nothing is lost.
        qv::log::get("mtproto.sim")->warn("MTProto: {} cannot fetch updates: {}", m_options.label, e.what());
    }
}

Task<UploadedFile> SimClient::upload_file(UploadSource source, UploadOptions options)
{
    // Two 32-bit draws make one 64-bit id, the first in the upper half: draws of 1 and 2 give
    // 4294967298. The second is unsigned, so widening it cannot spill sign bits over the first.
    const std::int64_t file_id =
        static_cast<std::int64_t>(std::random_device{}()) << 32 | std::random_device{}();
    co_return co_await upload_in_parts(file_id, std::move(source), std::move(options), part_saver());
}

// Builds the callback that stores one file part. It captures the client by plain pointer, so it
// must not outlive the client; the uses here await the upload inside a member function. The part
// count is sent for big files only, matching the two upload methods.
SavePart SimClient::part_saver()
{
    return [this](UploadPart part) -> Task<void> {
        const char* method = part.big ? "upload.saveBigFilePart" : "upload.saveFilePart";
        const std::optional<int> total = part.big ? std::optional<int>(part.total_parts) : std::nullopt;
        auto handler = [server = m_server, total, part](const Caller& c) {
            server->save_file_part(c, part.file_id, part.index, total, part.bytes);
            return true;
        };
        const std::optional<int> index = part.index;
        // The part's bytes cross this connection's share of the bandwidth, as getFile answers do.
        co_await m_wire.transfer(part.bytes.size());
        (void)co_await call(method, std::nullopt, std::move(handler), index);
    };
}

Task<Message> SimClient::send_file(PeerRef peer, MediaSource source, SendFileOptions options)
{
    const PeerRef where = peer;
    const auto target = co_await get_input_peer(std::move(peer));
    // Media already on the server is sent by reference, and a landed copy is recognized by the
    // media id instead of by file name and size.
    if (const auto* stored = std::get_if<MediaRef>(&source)) {
        // Nothing is uploaded: the server posts the media it holds, by this account's reference.
        auto server = m_server;
        const std::int64_t random_id = draw_random_id();
        auto handler = [server, target, media = *stored, random_id, caption = options.caption](const Caller& c) {
            return once_per_random_id(*server, c, random_id, [&] {
                return server->send_media_ref(c, target, media, caption);
            });
        };
        LandedSend sent{options.caption, std::nullopt, -1, m_server->clock().system_now(), stored->id};
        co_return co_await send_once(
            "messages.sendMedia", marked_id(target), std::move(handler), where, std::move(sent));
    }
    UploadedFile uploaded;
    std::optional<UploadSource> kept; // to send a part again that the server finds missing
    if (auto* local = std::get_if<UploadSource>(&source)) {
        // Copied before the source is moved into the upload. For a file that was uploaded earlier
        // there is no source to read from, so a missing part cannot be repaired and the error goes
        // to the caller.
        kept = *local;
        uploaded = co_await upload_file(std::move(*local), options.upload);
    } else {
        uploaded = std::get<UploadedFile>(source);
    }
    UploadedDocument document;
    document.file_id = uploaded.file_id;
    document.parts = uploaded.parts;
    document.big = uploaded.big;
    // A file name given in the attributes wins over the name the upload carried. The chosen name
    // also takes part in deciding whether the file goes out as a photo.
    document.file_name = options.attributes && !options.attributes->file_name.empty()
                             ? options.attributes->file_name
                             : uploaded.file_name;
    document.mime_type = options.mime_type;
    document.supports_streaming = options.supports_streaming;
    const bool photo = sends_as_photo(options, document.file_name, uploaded.size);
    auto server = m_server;
    // Drawn once, outside the repair loop, so all tries of this send share it. A try refused for a
    // missing part gives the id back, which is why the next one can claim it again.
    const std::int64_t random_id = draw_random_id();
    // The photo and document lambdas have different types; std::function gives them one, so the
    // loop below serves both.
    std::function<Message(const Caller&)> handler;
    if (photo) {
        const UploadedPhoto picture{uploaded.file_id, uploaded.parts, uploaded.big};
        handler = [server, target, picture, random_id, caption = options.caption, markup = options.buttons](
                      const Caller& c) {
            return once_per_random_id(*server, c, random_id, [&] {
                return server->send_uploaded_photo(c, target, picture, caption, markup);
            });
        };
    } else {
        handler = [server, target, document, random_id, caption = options.caption, markup = options.buttons](
                      const Caller& c) {
            return once_per_random_id(*server, c, random_id, [&] {
                return server->send_uploaded_document(c, target, document, caption, markup);
            });
        };
    }
    LandedSend sent{options.caption,
                    document.file_name,
                    uploaded.size > 0 ? uploaded.size : -1,
                    m_server->clock().system_now(),
                    std::nullopt};
    sent.photo = photo;
    // Sends, and on FILE_PART_MISSING uploads the named part again and repeats. If part 3 is
    // reported missing, part 3 alone is resent. The loop ends with the posted message, another
    // error, or the repair limit.
    for (int repairs = 0;; ++repairs) {
        std::optional<int> missing;
        try {
            // Copies are made per round because send_once() consumes its arguments and a further
            // round would need them again.
            auto attempt = handler;
            PeerRef at = where;
            LandedSend about = sent;
            co_return co_await send_once(
                "messages.sendMedia", marked_id(target), std::move(attempt), std::move(at), std::move(about));
        } catch (const RpcError& e) {
            if (e.name() != "FILE_PART_MISSING" || !e.value() || !kept || repairs >= kMissingPartRepairs)
                throw;
            missing = e.value();
        }
        SavePart save = part_saver();
        co_await upload_part_again(uploaded, *kept, *missing, std::move(save));
    }
}

// ---------------------------------------------------------------------------------------------------------

std::shared_ptr<Client> SimClientFactory::user_client(asio::any_io_executor executor,
                                                      std::string session_string,
                                                      ClientOptions options)
{
    // A malformed string is rejected here, when the client is created, rather than at the first
    // request.
    auto session = decode_string_session(session_string);
    if (!session.ok())
        throw std::invalid_argument(session.error().message);
    return std::make_shared<SimClient>(
        m_server, std::move(executor), std::move(options), std::move(session).value());
}

std::shared_ptr<Client> SimClientFactory::file_client(asio::any_io_executor executor,
                                                      std::filesystem::path session_name,
                                                      ClientOptions options)
{
    // Creating the client does not touch the file, so a locked session shows up as an error from
    // connect(), not from here.
    return std::make_shared<SimClient>(
        m_server, std::move(executor), std::move(options), std::move(session_name));
}

} // namespace mtproto::sim
