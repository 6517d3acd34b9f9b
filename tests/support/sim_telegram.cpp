#include "support/sim_telegram.h"

#include <cstdlib>
#include <system_error>

#include "base/blocking_runner.h"
#include "mtproto/errors.h"
#include "mtproto/peer_id.h"
#include "support/test_data.h"

namespace qv::test {

namespace {

std::filesystem::path make_temp_dir()
{
    auto pattern = (std::filesystem::temp_directory_path() / "qv-sim-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    return pattern;
}

template <class T> T checked(qv::Result<T> result, const char* what)
{
    if (!result.ok())
        throw std::runtime_error(std::string(what) + ": " + result.error().message);
    return std::move(result).value();
}

} // namespace

SimTelegram::SimTelegram(mtproto::sim::ServerOptions options)
    : m_dir(make_temp_dir())
{
    options.clock = &clock;
    if (!options.session_files)
        options.session_files = std::make_shared<qv::InlineRunner>(); // no real thread between virtual steps
    auto store = checked(mtproto::sim::Store::open(m_dir / "store", true), "sim store");
    m_server = std::make_shared<mtproto::sim::Server>(std::move(store), options);
    m_factory = m_server->factory();
    checked(admin().add_app(kSimApiId, kSimApiHash, "tests"), "sim app");
}

SimTelegram::~SimTelegram()
{
    m_factory.reset();
    m_server.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

mtproto::ClientOptions SimTelegram::options() const
{
    mtproto::ClientOptions o;
    o.api_id = kSimApiId;
    o.api_hash = kSimApiHash;
    o.device.device_model = "Quiverly Desktop";
    o.device.app_version = "Quiverly Desktop 1.3";
    o.label = "test";
    return o;
}

std::shared_ptr<mtproto::Client> SimTelegram::user_client(const std::string& session)
{
    return m_factory->user_client(ioc.get_executor(), session, options());
}

std::shared_ptr<mtproto::Client> SimTelegram::bot_client(const std::filesystem::path& session_name)
{
    return m_factory->file_client(ioc.get_executor(), session_name, options());
}

std::shared_ptr<mtproto::Client> SimTelegram::login(const std::string& phone, const std::string& password)
{
    auto client = user_client();
    run(client->connect());
    const auto sent = run(client->send_code(phone));
    const auto code = checked(admin().last_code(phone), "login code");
    try {
        (void)run(client->sign_in(phone, code.code, sent.phone_code_hash));
    } catch (const mtproto::RpcError& e) {
        if (e.name() != "SESSION_PASSWORD_NEEDED" || password.empty())
            throw;
        (void)run(client->check_password(password));
    }
    return client;
}

std::shared_ptr<mtproto::Client> SimTelegram::start_bot(const std::string& token, const std::string& name)
{
    auto client = bot_client(m_dir / "sessions" / name);
    (void)run(client->start_bot(token));
    return client;
}

mtproto::Message SimTelegram::post_document(const std::string& chat,
                                            const std::string& as,
                                            const std::string& bytes,
                                            const std::string& name)
{
    const auto source = m_dir / "posts" / name;
    write_text_file(source, bytes);
    mtproto::sim::PostFileSpec wanted;
    wanted.chat = chat;
    wanted.path = source;
    wanted.as = as;
    wanted.document = true;
    auto posted = checked(admin().post_file(wanted), "sim post");
    std::filesystem::remove(source);
    return posted;
}

std::string pattern_bytes(std::size_t size, std::uint32_t seed)
{
    std::string out(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u; // a different byte stream for every seed
        out[i] = static_cast<char>(state >> 24);
    }
    return out;
}

SimTelegramBuilder::SimTelegramBuilder()
{
    m_options.flood.enabled = false;
}

SimTelegramBuilder& SimTelegramBuilder::options(const mtproto::sim::ServerOptions& options)
{
    m_options = options;
    return *this;
}

SimTelegramBuilder& SimTelegramBuilder::flood(bool enabled)
{
    m_options.flood.enabled = enabled;
    return *this;
}

SimTelegramBuilder& SimTelegramBuilder::user(mtproto::sim::UserSpec wanted)
{
    m_users.push_back(std::move(wanted));
    return *this;
}

SimTelegramBuilder&
SimTelegramBuilder::user(const std::string& phone, const std::string& first_name, const std::string& password)
{
    mtproto::sim::UserSpec wanted;
    wanted.phone = phone;
    wanted.first_name = first_name;
    wanted.password = password;
    return user(std::move(wanted));
}

SimTelegramBuilder& SimTelegramBuilder::bot(const std::string& owner, const std::string& username)
{
    m_bots.push_back(mtproto::sim::BotSpec{owner, username, {}, std::nullopt});
    return *this;
}

SimTelegramBuilder& SimTelegramBuilder::bot(const std::string& owner, const std::string& username, int dc)
{
    m_bots.push_back(mtproto::sim::BotSpec{owner, username, {}, dc});
    return *this;
}

SimTelegramBuilder& SimTelegramBuilder::channel(const std::string& owner,
                                                const std::string& title,
                                                const std::string& username,
                                                bool megagroup)
{
    m_channels.push_back(mtproto::sim::ChannelSpec{owner, title, username, megagroup});
    return *this;
}

std::unique_ptr<SimTelegram> SimTelegramBuilder::build()
{
    auto sim = std::make_unique<SimTelegram>(m_options);
    m_tokens.clear();
    m_channel_ids.clear();
    for (const auto& wanted : m_users)
        (void)checked(sim->admin().add_user(wanted), "sim user");
    for (const auto& wanted : m_bots)
        m_tokens.push_back(checked(sim->admin().add_bot(wanted), "sim bot").token);
    for (const auto& wanted : m_channels)
        m_channel_ids.push_back(
            mtproto::marked_channel(checked(sim->admin().add_channel(wanted), "sim channel")));
    return sim;
}

} // namespace qv::test
