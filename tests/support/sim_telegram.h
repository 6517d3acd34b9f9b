#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/blocking_check.h"
#include "mtproto/client.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"
#include "support/fake_clock.h"

namespace qv::test {

inline constexpr int kSimApiId = 12345;
inline constexpr const char* kSimApiHash = "0123456789abcdef0123456789abcdef";

/// A simulated Telegram for one test: a temporary store, virtual time, an io_context and the server.
/// Flood windows start off (tests inject floods with faults) unless the builder turns them on.
class SimTelegram
{
public:
    explicit SimTelegram(mtproto::sim::ServerOptions options);
    ~SimTelegram();
    SimTelegram(const SimTelegram&) = delete;
    SimTelegram& operator=(const SimTelegram&) = delete;

    boost::asio::io_context ioc;
    qv::FakeClock clock;

    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }

    [[nodiscard]] mtproto::sim::Server& server() { return *m_server; }

    [[nodiscard]] mtproto::sim::Admin& admin() { return m_server->admin(); }

    [[nodiscard]] mtproto::sim::CallLog& calls() { return m_server->calls(); }

    [[nodiscard]] mtproto::sim::Faults& faults() { return m_server->faults(); }

    [[nodiscard]] std::shared_ptr<mtproto::ClientFactory> factory() { return m_factory; }

    /// Client options with the store's registered api pair.
    [[nodiscard]] mtproto::ClientOptions options() const;
    [[nodiscard]] std::shared_ptr<mtproto::Client> user_client(const std::string& session = {});
    [[nodiscard]] std::shared_ptr<mtproto::Client> bot_client(const std::filesystem::path& session_name);
    /// A user client logged in through the code flow (and the password when one is given).
    [[nodiscard]] std::shared_ptr<mtproto::Client> login(const std::string& phone,
                                                         const std::string& password = {});
    /// A bot client started with its token on <dir>/sessions/<name>.
    [[nodiscard]] std::shared_ptr<mtproto::Client> start_bot(const std::string& token,
                                                             const std::string& name);

    /// Posts `bytes` into `chat` as a document named `name`, sent by the account `as`.
    [[nodiscard]] mtproto::Message post_document(const std::string& chat,
                                                 const std::string& as,
                                                 const std::string& bytes,
                                                 const std::string& name = "file.bin");

    /// Runs the task on `ioc` under virtual time until it finishes; rethrows its exception. Work it hands
    /// to other threads (the worker pool) is waited for in real time, at most kRealWait.
    template <class T> T run(mtproto::Task<T> task)
    {
        auto future = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
        const auto deadline = std::chrono::steady_clock::now() + kRealWait;
        // The thread plays the account's loop: blocking work not handed to a runner stops the test.
        const qv::NoBlockingScope loop("test loop");
        for (;;) {
            ioc.restart();
            qv::run_until_idle(ioc, clock);
            if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                return future.get();
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the simulated call did not finish");
            ioc.restart();
            (void)ioc.run_one_for(std::chrono::milliseconds(10)); // a completion posted from another thread
        }
    }

    static constexpr auto kRealWait = std::chrono::seconds(20);

private:
    std::filesystem::path m_dir;
    std::shared_ptr<mtproto::sim::Server> m_server;
    std::shared_ptr<mtproto::ClientFactory> m_factory;
};

/// `size` bytes that differ at every offset a test may look at (a fixed function of the offset and `seed`).
[[nodiscard]] std::string pattern_bytes(std::size_t size, std::uint32_t seed = 1);

/// Builds a SimTelegram with accounts and chats; any refusal of the fixture's Admin calls throws.
class SimTelegramBuilder
{
public:
    SimTelegramBuilder();
    SimTelegramBuilder& options(const mtproto::sim::ServerOptions& options);
    SimTelegramBuilder& flood(bool enabled);
    SimTelegramBuilder& user(mtproto::sim::UserSpec wanted);
    SimTelegramBuilder&
    user(const std::string& phone, const std::string& first_name, const std::string& password = {});
    SimTelegramBuilder& bot(const std::string& owner, const std::string& username);
    /// A bot whose home is DC `dc`.
    SimTelegramBuilder& bot(const std::string& owner, const std::string& username, int dc);
    SimTelegramBuilder& channel(const std::string& owner,
                                const std::string& title,
                                const std::string& username = {},
                                bool megagroup = false);
    [[nodiscard]] std::unique_ptr<SimTelegram> build();

    /// Tokens of the bots, and marked ids of the channels, in the order they were added.
    [[nodiscard]] const std::vector<std::string>& tokens() const { return m_tokens; }

    [[nodiscard]] const std::vector<mtproto::PeerId>& channels() const { return m_channel_ids; }

private:
    mtproto::sim::ServerOptions m_options;
    std::vector<mtproto::sim::UserSpec> m_users;
    std::vector<mtproto::sim::BotSpec> m_bots;
    std::vector<mtproto::sim::ChannelSpec> m_channels;
    std::vector<std::string> m_tokens;
    std::vector<mtproto::PeerId> m_channel_ids;
};

} // namespace qv::test
