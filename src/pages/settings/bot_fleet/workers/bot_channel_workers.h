#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QThread>

#include "identities/bot_channel_access.h"
#include "pages/settings/bot_fleet/workers/bot_loop_worker.h"

namespace qv::identities {
class ChannelCacheDb;
class LibraryBotRegistry;
} // namespace qv::identities

namespace qv {
class WorkerPool;
}

// The long bot/channel operations of the Bot Tokens tab, each one coroutine on the account's loop through
// BotLoopWorker. Results travel as json: channels {channels}, runs {rows, metadata, summary}, primary
// {channels, libraries}.
namespace qv::pages::settings::bot_fleet {

inline constexpr std::chrono::seconds kChannelsBound{180};
inline constexpr std::chrono::seconds kDetectBound{7200};
inline constexpr std::chrono::seconds kMatrixBound{7200};
inline constexpr std::chrono::seconds kPrimaryBound{7200};
inline constexpr std::chrono::seconds kPromoteBound{86400};

/// The account's channel list: live (then cached) or the cached one, falling back to live when empty.
class BotChannelsWorker final : public BotLoopWorker
{
    Q_OBJECT

public:
    BotChannelsWorker(QObject* parent,
                      std::shared_ptr<mtproto::Client> client,
                      std::shared_ptr<Loop> loop,
                      std::shared_ptr<WorkerPool> pool,
                      std::function<identities::ChannelCacheDb*()> cache,
                      bool refresh_live,
                      std::chrono::milliseconds bound = kChannelsBound);
};

class BotChannelDetectWorker final : public BotLoopWorker
{
    Q_OBJECT

public:
    BotChannelDetectWorker(QObject* parent,
                           std::shared_ptr<mtproto::Client> client,
                           std::shared_ptr<Loop> loop,
                           std::shared_ptr<const identities::BotChannelServices> services,
                           std::vector<std::string> tokens,
                           std::vector<identities::ChannelRecord> channels,
                           int concurrency = 3,
                           int request_delay_ms = 500,
                           std::chrono::milliseconds bound = kDetectBound);
};

class BotChannelMatrixWorker final : public BotLoopWorker
{
    Q_OBJECT

public:
    BotChannelMatrixWorker(QObject* parent,
                           std::shared_ptr<mtproto::Client> client,
                           std::shared_ptr<Loop> loop,
                           std::shared_ptr<const identities::BotChannelServices> services,
                           std::vector<std::string> tokens,
                           std::vector<identities::ChannelRecord> channels,
                           std::string action = "check",
                           int concurrency = 2,
                           int request_delay_ms = 1200,
                           std::chrono::milliseconds bound = kMatrixBound);
};

class BotSetPrimaryWorker final : public BotLoopWorker
{
    Q_OBJECT

public:
    BotSetPrimaryWorker(QObject* parent,
                        std::shared_ptr<mtproto::Client> client,
                        std::shared_ptr<Loop> loop,
                        std::shared_ptr<const identities::BotChannelServices> services,
                        std::string token,
                        std::vector<identities::ChannelRecord> channels,
                        std::chrono::milliseconds bound = kPrimaryBound);
};

/// The nomination; request_cancel() stops it after the pair in progress.
class BotPromoteAdminsWorker final : public BotLoopWorker
{
    Q_OBJECT

public:
    BotPromoteAdminsWorker(QObject* parent,
                           std::shared_ptr<mtproto::Client> client,
                           std::shared_ptr<Loop> loop,
                           std::shared_ptr<const identities::BotChannelServices> services,
                           std::vector<std::string> tokens,
                           std::vector<identities::ChannelRecord> channels,
                           int request_delay_ms = 2500,
                           std::chrono::milliseconds bound = kPromoteBound);

    /// Sets the flag once (it never goes back) and says so.
    void request_cancel();

    [[nodiscard]] bool cancel_requested() const { return m_cancel->load(); }

private:
    BotPromoteAdminsWorker(QObject* parent,
                           std::shared_ptr<mtproto::Client> client,
                           std::shared_ptr<Loop> loop,
                           std::shared_ptr<const identities::BotChannelServices> services,
                           std::vector<std::string> tokens,
                           std::vector<identities::ChannelRecord> channels,
                           int request_delay_ms,
                           std::chrono::milliseconds bound,
                           std::shared_ptr<std::atomic<bool>> cancel);

    std::shared_ptr<std::atomic<bool>> m_cancel;
};

/// Reads the channel table's decoration maps on its own thread; done(maps, error).
class BotChannelDecorationsWorker final : public QThread
{
    Q_OBJECT

public:
    BotChannelDecorationsWorker(QObject* parent,
                                std::function<Result<nlohmann::json>(const std::vector<std::string>&)> read,
                                std::vector<std::string> channel_ids);

Q_SIGNALS:
    void done(const nlohmann::json& maps, const QString& error);

protected:
    void run() override;

private:
    std::function<Result<nlohmann::json>(const std::vector<std::string>&)> m_read;
    std::vector<std::string> m_channel_ids;
};

} // namespace qv::pages::settings::bot_fleet
