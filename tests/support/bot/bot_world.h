#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/worker_pool.h"
#include "bot/conversation/conversation_handlers.h"
#include "bot/ports/bot_services.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_runtime.h"
#include "bot/runtime/bot_state.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

// The end-user bot as the application runs it, on the simulated Telegram and virtual time, with users
// who talk to it: anna and carla (and the owner). Their chats read back as transcripts.
namespace botapi {
class Client;
}

namespace mtproto::sim {
class BotApiFace;
}

namespace qv::test {

/// Paths inside the data root; records every media resolution it is asked for, and resolves none
/// unless a file is registered.
class FakeBotPaths final : public bot::BotPaths
{
public:
    explicit FakeBotPaths(std::filesystem::path root)
        : m_root(std::move(root))
    {}

    std::filesystem::path get_config_path() override { return m_root / "config.json"; }

    std::filesystem::path get_commands_path() override { return m_root / "commands.json"; }

    std::optional<bot::LocalMediaPath> resolve_media_path(std::string_view value) override;

    [[nodiscard]] std::vector<std::string> calls() const;

private:
    std::filesystem::path m_root;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

/// Moves virtual time on in steps while something sleeps. Before each step every loop with a sleeper runs
/// what it had queued, so a bound of a few virtual seconds never runs out while its work waits for a
/// loaded machine to schedule it. Work on other threads (the pool) is not waited for.
class ClockPump
{
public:
    explicit ClockPump(FakeClock& clock, std::chrono::milliseconds step = std::chrono::milliseconds(100));
    ~ClockPump();

    void pause(bool paused) { m_paused = paused; }

private:
    struct Probe
    {
        boost::asio::any_io_executor executor;
        std::shared_ptr<std::atomic<bool>> ran;
    };

    void let_loops_catch_up();

    FakeClock& m_clock;
    std::chrono::milliseconds m_step;
    std::atomic<bool> m_quit{false}, m_paused{false};
    std::vector<Probe> m_probes; // the pump thread's own
    std::thread m_thread;
};

class BotWorld
{
public:
    /// The users and the bot; call start() once the files are written.
    BotWorld();
    /// With `extra_count` more users "u1".."uN" (ids in `extra_users`).
    explicit BotWorld(int extra_count);
    ~BotWorld();

    /// config.json with the bot's token and `extra` merged in.
    void write_config(const nlohmann::json& extra = nlohmann::json::object());
    void write_commands(const std::string& text);
    std::string read_commands() const;

    void start();
    void stop();

    /// A private message from `as` ("anna", "carla").
    void send(const std::string& as, const std::string& text);
    /// A press of the button at row, column (from 1) of message `id`.
    std::int64_t press(const std::string& as, mtproto::MessageId id, int row, int column);
    /// A press with any data, as a modified app sends it.
    std::int64_t press_data(const std::string& as, mtproto::MessageId id, const std::string& data);
    /// The bot's answer to a query once it came (none after `bound`).
    std::optional<mtproto::sim::CallbackAnswer>
    answer(std::int64_t query_id, std::chrono::milliseconds bound = std::chrono::seconds(10));

    /// The chat of `as` with the bot, oldest first.
    std::vector<mtproto::Message> messages(const std::string& as);
    /// The bot's messages, once there are at least `count` (bounded by real time).
    std::vector<mtproto::Message> wait_bot_messages(
        const std::string& as, std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(20));
    /// The bot's messages once `done` holds for them (bounded by real time; the last seen otherwise).
    std::vector<mtproto::Message>
    wait_bot_until(const std::string& as,
                   const std::function<bool(const std::vector<mtproto::Message>&)>& done,
                   std::chrono::milliseconds bound = std::chrono::seconds(20));
    /// Waits a little real time for anything in flight to land.
    void settle(std::chrono::milliseconds real = std::chrono::milliseconds(300));

    /// A chat as lines: "> anna: text", "< bot: text", buttons "  [label] data" and the reply keyboard.
    std::string transcript(const std::string& as);

    TempDataRoot root;
    std::unique_ptr<SimTelegram> telegram;
    std::string token;
    std::int64_t anna = 0, carla = 0, dario = 0, owner = 0;
    std::vector<std::int64_t> extra_users;
    std::unique_ptr<FakeBotPaths> paths;
    WorkerPool pool{4};
    WorkerPoolRunner runner{pool};
    std::unique_ptr<bot::BotState> state;
    std::unique_ptr<bot::BotConversation> conversation;
    std::unique_ptr<bot::BotRuntime> runtime;
    /// The Telegraph catalogues the bot uses when set (the stand-in otherwise).
    bot::TelegraphServices* telegraph = nullptr;
    std::unique_ptr<ClockPump> pump;
    /// The TMDB cards the bot uses when set (the application's otherwise).
    bot::TmdbCardServices* tmdb_cards = nullptr;
    /// Takes the conversation's place when set (before start()).
    bot::ConversationHandlers* conversation_override = nullptr;
    /// Wraps each client the bot's runtime makes, to record or alter its calls (before start()).
    std::function<std::shared_ptr<mtproto::Client>(std::shared_ptr<mtproto::Client>)> wrap_bot_client;
    /// The delivery the bot uses when set (the stand-in of this build otherwise).
    bot::ConversationDelivery* conversation_delivery = nullptr;
    /// The delivery services the bot uses when set (the process's one otherwise).
    bot::DeliveryServices* delivery = nullptr;
    /// The virtual time the pump moves on per real millisecond while something sleeps.
    std::chrono::milliseconds pump_step{100};

    /// Set before start(): the simulator's Bot API serves on loopback and the bot gets a client of it.
    bool bot_api = false;
    std::shared_ptr<botapi::Client> botapi_client;
    [[nodiscard]] mtproto::sim::BotApiFace* face() const;

    [[nodiscard]] static std::string ref_of(const std::string& as);
    /// The account id of "anna", "carla", "dario" or "owner".
    [[nodiscard]] std::int64_t id_of(const std::string& as) const;

private:
    struct Face;
    std::unique_ptr<Face> m_face;
};

} // namespace qv::test
