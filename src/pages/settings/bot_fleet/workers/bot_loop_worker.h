#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QMetaType>
#include <QString>
#include <QThread>

#include "base/awaitable_fwd.h"

namespace qv {
class Loop;
} // namespace qv

namespace mtproto {
class Client;
} // namespace mtproto

namespace qv::identities {
struct BotChannelServices;
struct RunCallbacks;
} // namespace qv::identities

Q_DECLARE_METATYPE(nlohmann::json)

namespace qv::pages::settings::bot_fleet {

/// "Client Telegram non disponibile. Effettua il login prima.": a worker without the account.
inline constexpr const char* kNoTelegramClient = "Client Telegram non disponibile. Effettua il login prima.";
inline constexpr std::chrono::seconds kMetadataBound{180};
/// Added to the time-out of a job that ended only after its bound.
inline constexpr const char* kOverdueEnd = " (operazione conclusa dopo il tempo limite)";

/// The one adapter every long bot operation of the tab runs through. Its inputs are copied at construction;
/// run() submits the job's coroutine to the account's loop and waits at most `bound`. A job past its bound
/// goes on with its registry writes, so the worker says `overdue` and keeps running until the coroutine has
/// really ended (or the loop stops): only then `done` comes, with the time-out and kOverdueEnd, and the
/// operation's kind is free again. Progress and messages of the job come back as signals, queued to the
/// receivers' thread; a failure ends in `done` with an empty result and "kind: message", every secret
/// redacted. Thread: constructed and connected on the GUI thread; run() on its own; the callbacks on the
/// loop's.
class BotLoopWorker : public QThread
{
    Q_OBJECT

public:
    /// Gives the coroutine to run; the coroutine holds copies of everything it uses (it may outlive the
    /// worker), and may keep the callbacks.
    using Job = std::function<Awaitable<nlohmann::json>(const identities::RunCallbacks& callbacks)>;

    BotLoopWorker(QObject* parent,
                  std::shared_ptr<mtproto::Client> client,
                  std::shared_ptr<Loop> loop,
                  std::chrono::milliseconds bound,
                  Job job,
                  std::vector<std::string> secrets);
    ~BotLoopWorker() override;

    /// An input check of the worker's own: a non-empty text fails the run with it before any submit.
    void set_precheck(std::string failure) { m_precheck = std::move(failure); }

Q_SIGNALS:
    void progress(int done, int total, const nlohmann::json& row);
    void message(const QString& text);
    void done(const nlohmann::json& result, const QString& error);
    /// The bound passed and the job still runs; `done` follows when it has ended.
    void overdue(const QString& error);

protected:
    void run() override;

private:
    struct Relay;

    [[nodiscard]] std::string redacted(std::string text) const;

    std::shared_ptr<mtproto::Client> m_client;
    std::shared_ptr<Loop> m_loop;
    std::chrono::milliseconds m_bound;
    Job m_job;
    std::vector<std::string> m_secrets;
    std::string m_precheck;
    std::shared_ptr<Relay> m_relay;
};

/// Reads the names of the bots of `tokens` (four at a time), one metadata record per distinct token.
class BotMetadataWorker final : public BotLoopWorker
{
    Q_OBJECT

public:
    BotMetadataWorker(QObject* parent,
                      std::shared_ptr<mtproto::Client> client,
                      std::shared_ptr<Loop> loop,
                      std::shared_ptr<const identities::BotChannelServices> services,
                      std::vector<std::string> tokens,
                      std::chrono::milliseconds bound = kMetadataBound);
};

} // namespace qv::pages::settings::bot_fleet
