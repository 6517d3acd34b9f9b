#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/async_primitives.h"
#include "bot/runtime/local_media.h"

namespace mtproto {
class Client;
}

namespace botapi {
class Client;
}

namespace qv {
class BlockingRunner;
class Clock;
class TaskGroup;
} // namespace qv

namespace qv::bot {

class BotState;
class SendQueue;
class TelegramFeatures;
class TelegraphServices;
class WaitScheduler;

/// One attempt of the bot's run: its client, send queue, stop flag and tasks. Made when the attempt
/// starts, torn down when it ends. Thread: the bot loop only.
struct RunContext
{
    RunContext();
    ~RunContext();
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    std::shared_ptr<mtproto::Client> client;
    std::unique_ptr<SendQueue> sendq;
    /// Set when the run ends: the housekeeping and the payment poller stop.
    AsyncEvent stop;
    std::shared_ptr<bool> stopped = std::make_shared<bool>(false);
    std::unique_ptr<TaskGroup> housekeeping;
    std::unique_ptr<TaskGroup> payments;
    /// Sends handed over by other threads that outlived their caller's wait.
    std::unique_ptr<TaskGroup> handed_sends;
    /// The outbox's sender (bot/admin/outbox_sender).
    std::unique_ptr<TaskGroup> outbox;
    std::string username;
};

/// What the bot's handlers and sends reach: the process's state, the clock, the current attempt (none
/// between attempts), the Bot API features, the token of the start and the folders it may send from.
/// Thread: the bot loop only.
struct BotEnv
{
    BotState* state = nullptr;
    Clock* clock = nullptr;
    BlockingRunner* files = nullptr;
    /// The bot's HTTP share (TMDB lookups and posters); none: the database share.
    BlockingRunner* http = nullptr;
    TelegramFeatures* features = nullptr;
    /// The Bot API client of the runtime (Stars payments); none: not configured.
    botapi::Client* botapi = nullptr;
    std::shared_ptr<RunContext> run;
    std::string bot_token;
    LocalMediaRoots media_roots;
    /// The pending wait indicators of the loop (made at the first wrapped update).
    std::shared_ptr<WaitScheduler> waits;
    /// The Telegraph catalogues the runtime was handed (the conversation's lists use the same).
    TelegraphServices* telegraph = nullptr;
};

} // namespace qv::bot
