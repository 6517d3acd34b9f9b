/*
 * Runs the bot runtime against a simulated Telegram inside a temporary data root, so that a test
 * can play the users and read what the bot replies. Building the world registers the accounts,
 * then reads back their ids and the bot token and writes config.json. start() wires state,
 * conversation and services into the runtime and waits until it is ready. Messages and presses
 * then go in through the simulator's admin interface, and the waiting methods poll the same chats
 * in real time while the pump's thread moves virtual time on. The service overrides and
 * wrap_bot_client are read inside start(), so a later change has no effect on a running bot.
 */
#include "support/bot/bot_world.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/http/http_client.h"
#include "bot/runtime/local_media.h"
#include "botapi/client.h"
#include "mtproto/client.h"
#include "mtproto/sim/botapi/bot_api_face.h"

namespace qv::test {
namespace {

// Numbers count from 1001 so that they stay clear of the fixed users below: n = 1 gives
// "+390000001001", while the owner is "+390000000001". ref_of() rebuilds the same number from
// "u1", so both must keep using this function.
std::string extra_phone(int n)
{
    return fmt::format("+39000000{:04}", 1000 + n);
}

namespace sim = mtproto::sim;
using namespace std::chrono_literals;

constexpr const char* kOwner = "+390000000001";
constexpr const char* kAnna = "+390000000002";
constexpr const char* kCarla = "+390000000003";
constexpr const char* kDario = "+390000000004";

// Copies the bytes one for one without escaping, so binary callback data lands in the transcript
// as it is.
std::string data_text(const mtproto::Bytes& data)
{
    return std::string(data.begin(), data.end());
}

} // namespace

std::optional<bot::LocalMediaPath> FakeBotPaths::resolve_media_path(std::string_view value)
{
    // The lock lets a test read calls() while the bot resolves media on another thread.
    std::lock_guard lock(m_mutex);
    m_calls.emplace_back(value);
    return std::nullopt;
}

std::vector<std::string> FakeBotPaths::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// The thread starts inside the initialiser list and uses the flags and m_probes at once. That
// works because m_thread is the last member declared, so the others are already built.
ClockPump::ClockPump(FakeClock& clock, std::chrono::milliseconds step)
    : m_clock(clock)
    , m_step(step)
    , m_thread([this] {
        while (!m_quit) {
            if (!m_paused && m_clock.sleepers() > 0) {
                let_loops_catch_up();
                // Catching up can take a while, so both flags are read again: a pause that came
                // meanwhile still prevents this step.
                if (!m_paused && !m_quit)
                    m_clock.advance(m_step);
            }
            // At most one step per real millisecond: with the default step of 100 ms, a virtual
            // second takes at least ten rounds, so about 10 ms of real time or more.
            std::this_thread::sleep_for(1ms);
        }
    })
{}

// Posts a small marker job to each loop that has a sleeper and waits until it has run; whatever
// that loop had queued earlier has then had its turn. Only the pump's thread touches m_probes,
// hence no lock.
void ClockPump::let_loops_catch_up()
{
    // Two rounds: what ran before the first probe may have queued more behind it.
    for (int round = 0; round < 2; ++round) {
        std::vector<Probe> waiting;
        m_clock.post_to_sleepers([&](const boost::asio::any_io_executor& executor) -> std::function<void()> {
            const auto earlier = std::find_if(
                m_probes.begin(), m_probes.end(), [&](const Probe& p) { return p.executor == executor; });
            // A loop that never ran the last probe is not running (a test's own context): not waited for.
            if (earlier != m_probes.end() && !earlier->ran->load())
                return {};
            // The flag is shared between the posted job and the probe list, because the job may
            // still run after the wait below has given up on it.
            auto ran = std::make_shared<std::atomic<bool>>(false);
            waiting.push_back({executor, ran});
            return [ran] {
                ran->store(true);
            };
        });
        // One real-time deadline covers all the probes of a round, so several stuck loops cost
        // five seconds together, not five each. Setting m_quit ends the wait early.
        const auto until = std::chrono::steady_clock::now() + 5s;
        for (const auto& probe : waiting)
            while (!probe.ran->load() && !m_quit && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(100us);
        // Remember this round's probes; keep a stale one so its loop is not waited for again.
        std::erase_if(m_probes, [&](const Probe& p) {
            return p.ran->load() || std::any_of(waiting.begin(), waiting.end(), [&](const Probe& w) {
                       return w.executor == p.executor;
                   });
        });
        // A probe that timed out goes in with its flag still false. In later rounds its loop is
        // skipped until the old job finally runs, and from then on it is probed again.
        m_probes.insert(m_probes.end(), waiting.begin(), waiting.end());
    }
}

// The join has to finish before the members go, since the thread uses them up to its last round.
// The quit flag also cuts short a wait for probes.
ClockPump::~ClockPump()
{
    m_quit = true;
    m_thread.join();
}

// Gives the phone number by which the simulator's admin calls know a user. "u3" becomes
// "+390000001003"; any name not recognised, a misspelt one included, means the owner. id_of() must
// follow the same rules, or messages would be sent as one user and read as another.
std::string BotWorld::ref_of(const std::string& as)
{
    if (as == "anna")
        return kAnna;
    if (as == "carla")
        return kCarla;
    if (as == "dario")
        return kDario;
    if (as.size() > 1 && as[0] == 'u' && std::isdigit(static_cast<unsigned char>(as[1])) != 0)
        return extra_phone(std::stoi(as.substr(1)));
    return kOwner;
}

std::int64_t BotWorld::id_of(const std::string& as) const
{
    if (as == "anna")
        return anna;
    if (as == "carla")
        return carla;
    if (as == "dario")
        return dario;
    // Names count from 1 and the vector from 0, so "u3" reads extra_users[2]. A number beyond the
    // extra users, or "u0", makes at() throw.
    if (as.size() > 1 && as[0] == 'u' && std::isdigit(static_cast<unsigned char>(as[1])) != 0)
        return extra_users.at(static_cast<std::size_t>(std::stoi(as.substr(1)) - 1));
    return owner;
}

namespace {

/// The simulator's factory with each bot client wrapped.
class WrappingFactory final : public mtproto::ClientFactory
{
public:
    using Wrap = std::function<std::shared_ptr<mtproto::Client>(std::shared_ptr<mtproto::Client>)>;

    WrappingFactory(std::shared_ptr<mtproto::ClientFactory> inner, Wrap wrap)
        : m_inner(std::move(inner))
        , m_wrap(std::move(wrap))
    {}

    // User clients pass through unwrapped; only those made by file_client() go through the
    // wrapper.
    std::shared_ptr<mtproto::Client> user_client(boost::asio::any_io_executor executor,
                                                 std::string session,
                                                 mtproto::ClientOptions options) override
    {
        return m_inner->user_client(std::move(executor), std::move(session), std::move(options));
    }

    std::shared_ptr<mtproto::Client> file_client(boost::asio::any_io_executor executor,
                                                 std::filesystem::path session_name,
                                                 mtproto::ClientOptions options) override
    {
        return m_wrap(m_inner->file_client(std::move(executor), std::move(session_name), std::move(options)));
    }

private:
    std::shared_ptr<mtproto::ClientFactory> m_inner;
    Wrap m_wrap;
};

} // namespace

BotWorld::BotWorld()
    : BotWorld(0)
{}

BotWorld::BotWorld(int extra_count)
{
    // Every account has to be in the builder before build(), and the ids can be read only
    // afterwards from the running simulator.
    SimTelegramBuilder builder;
    builder.user(kOwner, "Owner");
    for (const auto& [phone, name] : {std::pair{kAnna, "anna"}, {kCarla, "carla"}, {kDario, "dario"}}) {
        sim::UserSpec user;
        user.phone = phone;
        user.first_name = name;
        user.username = name;
        builder.user(user);
    }
    for (int n = 1; n <= extra_count; ++n) {
        sim::UserSpec user;
        user.phone = extra_phone(n);
        user.first_name = "u" + std::to_string(n);
        user.username = "utente" + std::to_string(n); // Telegram wants five characters at least
        builder.user(user);
    }
    builder.bot(kOwner, "qv_main_bot");
    telegram = builder.build();
    token = builder.tokens().at(0);
    anna = telegram->admin().account_id(kAnna).value();
    carla = telegram->admin().account_id(kCarla).value();
    dario = telegram->admin().account_id(kDario).value();
    owner = telegram->admin().account_id(kOwner).value();
    // Filled in the order of n, so that "uN" sits at index N - 1, where id_of() looks for it.
    for (int n = 1; n <= extra_count; ++n)
        extra_users.push_back(telegram->admin().account_id(extra_phone(n)).value());
    paths = std::make_unique<FakeBotPaths>(root.path());
    // Comes last because the config contains the token. A test that needs no special settings can
    // then call start() directly.
    write_config();
}

/// The face's own loop and thread (real time for its sockets, the server's clock for its long polls).
struct BotWorld::Face
{
    boost::asio::io_context ioc;
    // Keeps run() from returning while the loop has nothing to do.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
    std::unique_ptr<sim::BotApiFace> face;
    std::thread thread;

    // The thread is joined while the loop and the face still exist; the members are destroyed only
    // after this body ends.
    ~Face()
    {
        if (face)
            face->stop();
        work.reset();
        ioc.stop();
        if (thread.joinable())
            thread.join();
    }
};

// Null until start() has run with bot_api set.
mtproto::sim::BotApiFace* BotWorld::face() const
{
    return m_face ? m_face->face.get() : nullptr;
}

BotWorld::~BotWorld()
{
    // The run ends first, then the pool's jobs (their answers reach a loop that still exists), then the
    // clock and the loops.
    if (runtime)
        (void)runtime->stop_bot();
    // The pump is still running up to here, so virtual sleeps during the shutdown can end. It must
    // go before the simulator, whose clock it holds by reference.
    pool.stop();
    pump.reset();
    runtime.reset();
    m_face.reset();
}

// Writes the whole file anew from the defaults, so keys given in an earlier call do not carry
// over. Passing {"auto_start": true} replaces that one value and keeps the other five.
void BotWorld::write_config(const nlohmann::json& extra)
{
    nlohmann::json config{{"bot_token", token},
                          {"api_id", kSimApiId},
                          {"api_hash", kSimApiHash},
                          {"bot_name", ""},
                          {"auto_start", false},
                          {"mode", "public"}};
    // The merge works on top-level keys only: an object in `extra` replaces the default value
    // entirely.
    for (const auto& [key, value] : extra.items())
        config[key] = value;
    std::ofstream(root / "config.json") << config.dump();
}

void BotWorld::write_commands(const std::string& text)
{
    // Written beside the target and then renamed over it, so that a bot reading the file meanwhile
    // finds the old text or the new one, never half of it. The stream is a temporary and closes at
    // the end of its statement, before the rename.
    const auto temp = root / "commands.json.tmp";
    std::ofstream(temp) << text;
    std::filesystem::rename(temp, root / "commands.json");
}

// A file that does not exist reads as an empty string.
std::string BotWorld::read_commands() const
{
    std::ifstream in(root / "commands.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the parts from the inside out: state, services, conversation, then the runtime that
// points to them. The runtime gets plain pointers to members of this object, which therefore have
// to outlive it.
void BotWorld::start()
{
    auto options = bot::bot_config_options(nullptr);
    auto* bot_paths = paths.get();
    options.path = [bot_paths] {
        return bot_paths->get_config_path();
    };
    options.media_tmdb_key = nullptr;
    options.services.paths = bot_paths;
    state = std::make_unique<bot::BotState>(std::move(options), runner);
    auto services = bot::bot_services();
    services.paths = bot_paths;
    // A null override leaves the entry from bot_services() in place. These choices come before the
    // conversation is built, because it and the runtime are both given this same set.
    if (tmdb_cards != nullptr)
        services.tmdb_cards = tmdb_cards;
    if (conversation_delivery != nullptr)
        services.conversation_delivery = conversation_delivery;
    if (telegraph != nullptr)
        services.telegraph = telegraph;
    if (delivery != nullptr)
        services.delivery = delivery;
    conversation = std::make_unique<bot::BotConversation>(services);
    bot::RuntimeDeps deps;
    deps.telegram = telegram->factory();
    if (wrap_bot_client)
        deps.telegram = std::make_shared<WrappingFactory>(deps.telegram, wrap_bot_client);
    deps.state = state.get();
    deps.clock = &telegram->clock;
    deps.files = &runner;
    deps.http = &runner;
    deps.data_root = root.path();
    deps.media_roots.data_root = root.path();
    deps.services = services;
    deps.services.conversation =
        conversation_override != nullptr ? conversation_override : conversation.get();
    // A constant, so that no randomness enters the runtime through this hook.
    deps.jitter = [] {
        return 0.0;
    };
    // Created once: a second start() keeps the same server, address and client. The face exists
    // before its thread starts running the loop.
    if (bot_api && !m_face) {
        m_face = std::make_unique<Face>();
        m_face->face = telegram->server().serve_bot_api(m_face->ioc.get_executor());
        m_face->thread = std::thread([face = m_face.get()] { face->ioc.run(); });
        botapi_client = std::make_shared<botapi::Client>(
            std::make_shared<http::HttpClient>(), runner, botapi::Config{m_face->face->base_url(), 4 << 20});
    }
    deps.botapi = botapi_client;
    runtime = std::make_unique<bot::BotRuntime>(std::move(deps));
    // Needed before start_bot(), since anything that sleeps in virtual time during startup would
    // otherwise never wake.
    if (!pump)
        pump = std::make_unique<ClockPump>(telegram->clock, pump_step);
    const auto answer = runtime->start_bot();
    // A failed ASSERT returns from start() alone; the calling test goes on unless it checks for a
    // fatal failure itself.
    ASSERT_TRUE(answer.ok) << answer.message;
    ASSERT_TRUE(runtime->wait_for_state(bot::RuntimeState::ready, 20s));
}

// The runtime object stays, so a test can still look at it; the destructor calls stop_bot() once
// more.
void BotWorld::stop()
{
    if (runtime)
        (void)runtime->stop_bot();
}

void BotWorld::send(const std::string& as, const std::string& text)
{
    ASSERT_TRUE(telegram->admin().post_text("@qv_main_bot", text, ref_of(as)).ok());
}

// Returns the query id to hand to answer(). A refused press marks the test as failed but does not
// stop it, and gives 0.
std::int64_t BotWorld::press(const std::string& as, mtproto::MessageId id, int row, int column)
{
    sim::PressSpec spec;
    spec.chat = "@qv_main_bot";
    spec.id = id;
    spec.as = ref_of(as);
    spec.row = row;
    spec.column = column;
    auto query = telegram->admin().press_button(spec);
    EXPECT_TRUE(query.ok()) << (query.ok() ? "" : query.error().message);
    return query.ok() ? query.value().query_id : 0;
}

// Names the button by its data instead of its position, so the data need not belong to any button
// shown.
std::int64_t BotWorld::press_data(const std::string& as, mtproto::MessageId id, const std::string& data)
{
    sim::PressSpec spec;
    spec.chat = "@qv_main_bot";
    spec.id = id;
    spec.as = ref_of(as);
    spec.data = data;
    auto query = telegram->admin().press_button(spec);
    EXPECT_TRUE(query.ok()) << (query.ok() ? "" : query.error().message);
    return query.ok() ? query.value().query_id : 0;
}

// The deadline is tested before the first look, so a bound of zero returns nothing even when an
// answer is already there.
std::optional<sim::CallbackAnswer> BotWorld::answer(std::int64_t query_id, std::chrono::milliseconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        auto got = telegram->admin().callback_answer(query_id);
        if (got.ok() && got.value().answered)
            return got.value();
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::vector<mtproto::Message> BotWorld::messages(const std::string& as)
{
    sim::MessagesQuery query;
    query.oldest_first = true;
    // Longer chats are cut at this limit, and a failed read gives an empty list, which looks the
    // same as an empty chat.
    query.limit = 200;
    auto page = telegram->admin().messages("@qv_main_bot", ref_of(as), query);
    return page.ok() ? page.value().messages : std::vector<mtproto::Message>{};
}

// Whatever the user did not send counts as the bot's. On timeout it returns the messages found so
// far, so the caller has to check the size. The chat is read before the deadline is tested, so
// there is at least one look.
std::vector<mtproto::Message>
BotWorld::wait_bot_messages(const std::string& as, std::size_t count, std::chrono::milliseconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    const auto user = id_of(as);
    for (;;) {
        std::vector<mtproto::Message> out;
        for (auto& m : messages(as))
            if (m.sender != user)
                out.push_back(std::move(m));
        if (out.size() >= count || std::chrono::steady_clock::now() >= until)
            return out;
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<mtproto::Message>
BotWorld::wait_bot_until(const std::string& as,
                         const std::function<bool(const std::vector<mtproto::Message>&)>& done,
                         std::chrono::milliseconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // A count and bound of zero make this a single snapshot; the waiting is done by this loop.
        auto out = wait_bot_messages(as, 0, std::chrono::milliseconds(0));
        if (done(out) || std::chrono::steady_clock::now() >= until)
            return out;
        std::this_thread::sleep_for(20ms);
    }
}

// Virtual time keeps moving meanwhile: with the default step, 300 real milliseconds can cover up
// to 30 virtual seconds unless the pump is paused.
void BotWorld::settle(std::chrono::milliseconds real)
{
    std::this_thread::sleep_for(real);
}

// Tests may compare this text literally, so spacing matters. An inline row reads "  [Yes] data",
// with the address in place of the data for a url button; a reply row reads "  | One | Two |", and
// its placeholder line appears even when empty.
std::string BotWorld::transcript(const std::string& as)
{
    const auto user = id_of(as);
    std::string out;
    for (const auto& m : messages(as)) {
        out += (m.sender == user ? "> " + as + ": " : std::string("< bot: ")) + m.text.text + "\n";
        if (const auto* inline_keyboard = std::get_if<mtproto::InlineKeyboard>(&m.buttons)) {
            for (const auto& row : inline_keyboard->rows) {
                out += " ";
                for (const auto& b : row)
                    out += " [" + b.text + "] " +
                           (b.kind == mtproto::InlineButton::Kind::url ? b.value : data_text(b.data));
                out += "\n";
            }
        } else if (const auto* reply = std::get_if<mtproto::ReplyKeyboard>(&m.buttons)) {
            for (const auto& row : reply->rows) {
                out += "  |";
                for (const auto& label : row)
                    out += " " + label + " |";
                out += "\n";
            }
            out += "  placeholder: " + reply->placeholder + "\n";
        }
    }
    return out;
}

} // namespace qv::test
