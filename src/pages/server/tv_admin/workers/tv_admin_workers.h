#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QMetaType>
#include <QString>
#include <QThread>

#include "base/result.h"
#include "storage/index/tv_admin.h"

namespace mtproto {
class Client;
} // namespace mtproto

namespace qv {
class BlockingRunner;
class Clock;
class Loop;
} // namespace qv

// The page's long actions as Qt worker threads: each run body does the work (the Telegram part as one
// coroutine submitted to the account's loop, waited for with a fixed bound) and ends with exactly one of
// finished_ok or failed. Created with the page as parent, started once.
namespace qv::pages::server::tv_admin {

using Record = storage::index::tv_admin::Record;

inline constexpr const char* kPageLogger = "quiverly_tv_admin_tab";

/// What finished_ok carries across threads.
struct WorkerResult
{
    Record value;
};

/// What a worker works with. `db` is asked in the worker's thread. `client` and `loop` may be null.
struct WorkerEnv
{
    std::function<std::filesystem::path()> db;
    std::shared_ptr<mtproto::Client> client;
    std::shared_ptr<Loop> loop;
    std::shared_ptr<BlockingRunner> runner; // the coroutines' store calls
    Clock* clock = nullptr;                 // the bounded waits
};

class TvAdminWorker : public QThread
{
    Q_OBJECT
public:
    using Job = std::function<Result<Record>()>;

    /// `failure_text` goes to the module logger with the error when the job fails.
    TvAdminWorker(QObject* parent, std::string failure_text, Job job);

Q_SIGNALS:
    void finished_ok(const qv::pages::server::tv_admin::WorkerResult& result);
    void failed(const QString& error);

protected:
    void run() override;

private:
    std::string m_failure_text;
    Job m_job;
};

class DetectChannelsWorker final : public TvAdminWorker
{
    Q_OBJECT
public:
    DetectChannelsWorker(const WorkerEnv& env, QObject* parent);
};

class ResolveChannelTitlesWorker final : public TvAdminWorker
{
    Q_OBJECT
public:
    ResolveChannelTitlesWorker(const WorkerEnv& env, QObject* parent);
};

class ResolveUserWorker final : public TvAdminWorker
{
    Q_OBJECT
public:
    ResolveUserWorker(const WorkerEnv& env, std::string username, QObject* parent);
};

/// Without a client or loop the backups over the limit are only counted as still to delete.
class CleanupBackupsWorker final : public TvAdminWorker
{
    Q_OBJECT
public:
    CleanupBackupsWorker(const WorkerEnv& env, int max_per_user, QObject* parent);
};

/// `before`, when given, runs first in the worker's thread (the page's save of its settings).
class ScanBackupChannelWorker final : public TvAdminWorker
{
    Q_OBJECT
public:
    ScanBackupChannelWorker(const WorkerEnv& env,
                            std::string channel_id,
                            int limit,
                            QObject* parent,
                            std::function<Result<void>()> before = {});
};

class SyncChannelMembersWorker final : public TvAdminWorker
{
    Q_OBJECT
public:
    SyncChannelMembersWorker(const WorkerEnv& env, std::string channel_id, QObject* parent);
};

struct ChannelChoice
{
    std::string channel_id, label;
};

class SendInvitesWorker final : public TvAdminWorker
{
    Q_OBJECT
public:
    SendInvitesWorker(const WorkerEnv& env,
                      std::string username,
                      std::vector<ChannelChoice> channels,
                      QObject* parent);
};

class SyncRealStateWorker final : public TvAdminWorker
{
    Q_OBJECT
public:
    SyncRealStateWorker(const WorkerEnv& env, QObject* parent, std::function<Result<void>()> before = {});
};

/// The invite's link sent again in private (45 s); the invite becomes "inviato" with the new message, or
/// "errore" with the error, and the worker fails with "Reinvio fallito: {error}".
class ResendInviteWorker final : public TvAdminWorker
{
    Q_OBJECT
public:
    ResendInviteWorker(const WorkerEnv& env,
                       std::string invite_uuid,
                       std::string username,
                       std::string link,
                       QObject* parent);
};

/// The user removed from the channel on Telegram (45 s) when it can be; the permission is revoked in
/// every case, and `text` says which case it was.
class RemoveFromChannelWorker final : public TvAdminWorker
{
    Q_OBJECT
public:
    RemoveFromChannelWorker(const WorkerEnv& env,
                            std::string user_uuid,
                            std::string telegram_user_id,
                            std::string channel_id,
                            QObject* parent);
};

/// The invite revoked in the store and, with a client, its link on Telegram; `text` is the outcome.
class RevokeInviteWorker final : public TvAdminWorker
{
    Q_OBJECT
public:
    RevokeInviteWorker(const WorkerEnv& env, std::string invite_uuid, QObject* parent);
};

/// A short store job of the page (save, grant, revoke, ban) off the GUI thread.
class StoreJobWorker final : public TvAdminWorker
{
    Q_OBJECT
public:
    StoreJobWorker(std::string failure_text, Job job, QObject* parent);
};

/// Everything the page shows, read in one go.
struct PageData
{
    Record settings = Record::object();
    std::vector<Record> channels, users, comparison, invites, backups, permissions, logs;
    std::vector<Record> recent_invites; // the 1000 most recently updated, for the invite actions
};

/// The reads of a full reload (blocking; the page runs it on its reader).
[[nodiscard]] Result<PageData> read_page_data(const std::filesystem::path& db);

} // namespace qv::pages::server::tv_admin

Q_DECLARE_METATYPE(qv::pages::server::tv_admin::WorkerResult)
