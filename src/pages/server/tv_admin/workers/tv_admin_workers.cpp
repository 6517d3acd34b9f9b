// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "pages/server/tv_admin/workers/tv_admin_workers.h"

#include <exception>

#include "base/logging.h"
#include "base/loop.h"
#include "bot/tvapp_admin/operations.h"
#include "mtproto/client.h"

namespace qv::pages::server::tv_admin {

namespace {

namespace store = storage::index::tv_admin;
namespace tv = bot::tvapp_admin;

constexpr const char* kNoClient = "Client Telegram non disponibile.";

tv::AdminContext context_of(const WorkerEnv& env, const std::filesystem::path& db)
{
    return tv::AdminContext{env.client, *env.runner, db, *env.clock};
}

/// The coroutine made by `make` on the account's loop, waited for at most `bound`.
template <class T, class Make>
Result<T> on_account(const WorkerEnv& env, std::chrono::seconds bound, Make make)
{
    if (!env.client || !env.loop)
        return Error(ErrorCode::invalid_argument, kNoClient);
    const auto db = env.db();
    auto task = make(context_of(env, db));
    return tv::run_on_account_loop(*env.loop, *env.clock, bound, std::move(task));
}

Result<void> run_before(const std::function<Result<void>()>& before)
{
    return before ? before() : ok_result();
}

} // namespace

TvAdminWorker::TvAdminWorker(QObject* parent, std::string failure_text, Job job)
    : QThread(parent)
    , m_failure_text(std::move(failure_text))
    , m_job(std::move(job))
{
    qRegisterMetaType<WorkerResult>("qv::pages::server::tv_admin::WorkerResult");
}

void TvAdminWorker::run()
{
    Result<Record> done = Error(ErrorCode::unknown, "nessun risultato");
    try {
        done = m_job();
    } catch (const ErrorException& e) {
        done = e.error();
    } catch (const std::exception& e) {
        done = Error(ErrorCode::unknown, e.what());
    }
    if (done.ok()) {
        Q_EMIT finished_ok(WorkerResult{done.value()});
        return;
    }
    log::get(kPageLogger)->error("{}: {}", m_failure_text, done.error().message);
    Q_EMIT failed(QString::fromStdString(done.error().message));
}

DetectChannelsWorker::DetectChannelsWorker(const WorkerEnv& env, QObject* parent)
    : TvAdminWorker(parent, "Errore rilevamento canali libreria", [env]() -> Result<Record> {
        QV_TRY(auto channels, store::detect_library_channels(env.db()));
        return Record(channels);
    })
{}

ResolveChannelTitlesWorker::ResolveChannelTitlesWorker(const WorkerEnv& env, QObject* parent)
    : TvAdminWorker(parent, "Errore risoluzione nomi canali", [env]() -> Result<Record> {
        QV_TRY(const int updated, on_account<int>(env, tv::kTitlesBound, [](tv::AdminContext ctx) {
                   return tv::resolve_channel_titles(std::move(ctx));
               }));
        return Record(updated);
    })
{}

ResolveUserWorker::ResolveUserWorker(const WorkerEnv& env, std::string username, QObject* parent)
    : TvAdminWorker(parent, "Errore risoluzione utente Telegram", [env, username]() -> Result<Record> {
        QV_TRY(const auto user,
               on_account<tv::ResolvedUser>(env, tv::kResolveUserBound, [username](tv::AdminContext ctx) {
                   return tv::resolve_user(std::move(ctx), username);
               }));
        return tv::to_record(user);
    })
{}

CleanupBackupsWorker::CleanupBackupsWorker(const WorkerEnv& env, int max_per_user, QObject* parent)
    : TvAdminWorker(parent, "Errore pulizia backup Quiverly TV", [env, max_per_user]() -> Result<Record> {
        const auto db = env.db();
        QV_TRY(const auto done,
               tv::cleanup_backups(db, max_per_user, env.client, env.loop.get(), *env.clock));
        if (!done.error.empty())
            return Error(ErrorCode::telegram, done.error);
        return store::cleanup_record(done);
    })
{}

ScanBackupChannelWorker::ScanBackupChannelWorker(const WorkerEnv& env,
                                                 std::string channel_id,
                                                 int limit,
                                                 QObject* parent,
                                                 std::function<Result<void>()> before)
    : TvAdminWorker(parent,
                    "Errore scansione canale backup Quiverly TV",
                    [env, channel_id, limit, before]() -> Result<Record> {
                        QV_TRY_VOID(run_before(before));
                        QV_TRY(
                            const int found,
                            on_account<int>(env, tv::kScanBound, [channel_id, limit](tv::AdminContext ctx) {
                                return tv::scan_backup_channel(std::move(ctx), channel_id, limit);
                            }));
                        return Record(found);
                    })
{}

SyncChannelMembersWorker::SyncChannelMembersWorker(const WorkerEnv& env,
                                                   std::string channel_id,
                                                   QObject* parent)
    : TvAdminWorker(parent, "Errore sincronizzazione utenti canale", [env, channel_id]() -> Result<Record> {
        QV_TRY(const int count, on_account<int>(env, tv::kMembersBound, [channel_id](tv::AdminContext ctx) {
                   return tv::sync_channel_members(std::move(ctx), channel_id);
               }));
        return Record(count);
    })
{}

SendInvitesWorker::SendInvitesWorker(const WorkerEnv& env,
                                     std::string username,
                                     std::vector<ChannelChoice> channels,
                                     QObject* parent)
    : TvAdminWorker(parent, "Errore invio inviti Quiverly TV", [env, username, channels]() -> Result<Record> {
        std::vector<tv::ChannelChoice> choices;
        for (const auto& c : channels)
            choices.push_back({c.channel_id, c.label});
        QV_TRY(
            const auto result,
            on_account<tv::InviteResult>(env, tv::kInvitesBound, [username, choices](tv::AdminContext ctx) {
                return tv::send_invites(std::move(ctx), username, choices);
            }));
        return tv::to_record(result);
    })
{}

SyncRealStateWorker::SyncRealStateWorker(const WorkerEnv& env,
                                         QObject* parent,
                                         std::function<Result<void>()> before)
    : TvAdminWorker(
          parent, "Errore sincronizzazione stato reale Quiverly TV", [env, before]() -> Result<Record> {
              QV_TRY_VOID(run_before(before));
              QV_TRY(const auto totals,
                     on_account<tv::RealStateTotals>(env, tv::kRealStateBound, [](tv::AdminContext ctx) {
                         return tv::sync_real_state(std::move(ctx));
                     }));
              return tv::to_record(totals);
          })
{}

ResendInviteWorker::ResendInviteWorker(
    const WorkerEnv& env, std::string invite_uuid, std::string username, std::string link, QObject* parent)
    : TvAdminWorker(
          parent,
          "Errore reinvio invito Quiverly TV",
          [env, invite_uuid, username, link]() -> Result<Record> {
              const auto db = env.db();
              auto sent =
                  on_account<std::string>(env, tv::kResolveUserBound, [username, link](tv::AdminContext ctx) {
                      return tv::resend_invite_message(std::move(ctx), username, link);
                  });
              if (!sent.ok()) {
                  (void)store::update_invite_status(db, invite_uuid, "errore", "", "", sent.error().message);
                  return Error(sent.error().code, "Reinvio fallito: " + sent.error().message);
              }
              QV_TRY_VOID(store::update_invite_status(db, invite_uuid, "inviato", "", *sent));
              return Record{{"private_message_id", *sent}};
          })
{}

RemoveFromChannelWorker::RemoveFromChannelWorker(const WorkerEnv& env,
                                                 std::string user_uuid,
                                                 std::string telegram_user_id,
                                                 std::string channel_id,
                                                 QObject* parent)
    : TvAdminWorker(
          parent,
          "Errore rimozione utente dal canale",
          [env, user_uuid, telegram_user_id, channel_id]() -> Result<Record> {
              const auto db = env.db();
              const auto revoke = [&] {
                  return store::set_permission(db, user_uuid, channel_id, "revoked");
              };
              if (telegram_user_id.empty()) {
                  QV_TRY_VOID(revoke());
                  QV_TRY_VOID(
                      store::log_event(db,
                                       "WARNING",
                                       "tv_user_remove_missing_telegram_id",
                                       "Revocato solo nel DB: telegram_id mancante per " + user_uuid + "."));
                  return Record{{"text", "Telegram ID mancante: accesso revocato nel DB."}};
              }
              if (!env.client || !env.loop) {
                  QV_TRY_VOID(revoke());
                  return Record{{"text", "Client Telegram non disponibile: accesso revocato nel DB."}};
              }
              auto banned = on_account<void>(
                  env, tv::kResolveUserBound, [channel_id, telegram_user_id](tv::AdminContext ctx) {
                      return tv::ban_from_channel(std::move(ctx), channel_id, telegram_user_id);
                  });
              QV_TRY_VOID(revoke());
              if (!banned.ok()) {
                  QV_TRY_VOID(store::log_event(db,
                                               "WARNING",
                                               "tv_user_remove_failed",
                                               "Rimozione Telegram fallita, revocato nel DB: " +
                                                   banned.error().message));
                  return Record{{"text", "Rimozione Telegram fallita; permesso revocato nel DB."}};
              }
              QV_TRY_VOID(
                  store::log_event(db,
                                   "WARNING",
                                   "tv_user_removed_from_channel",
                                   "Utente " + user_uuid + " rimosso dal canale " + channel_id + "."));
              return Record{{"text", "Utente rimosso dal canale e permesso revocato."}};
          })
{}

RevokeInviteWorker::RevokeInviteWorker(const WorkerEnv& env, std::string invite_uuid, QObject* parent)
    : TvAdminWorker(parent, "Errore revoca invito Quiverly TV", [env, invite_uuid]() -> Result<Record> {
        const auto db = env.db();
        tv::RevokeResult revoked;
        if (env.client && env.loop) {
            QV_TRY(
                auto done,
                on_account<tv::RevokeResult>(env, tv::kResolveUserBound, [invite_uuid](tv::AdminContext ctx) {
                    return tv::revoke_invite_link(std::move(ctx), invite_uuid);
                }));
            revoked = std::move(done);
        } else {
            // No account: the store alone, on this thread.
            QV_TRY_VOID(store::update_invite_status(db, invite_uuid, "revocato"));
            QV_TRY(const auto invite, store::find_invite(db, invite_uuid));
            if (invite)
                QV_TRY_VOID(store::set_permission(db,
                                                  (*invite)["user_uuid"].get<std::string>(),
                                                  (*invite)["channel_id"].get<std::string>(),
                                                  "revoked"));
            revoked.message = "Invito revocato nel database. Se necessario revoca anche il link da Telegram.";
        }
        const std::string text =
            revoked.link_revoked ? "Invito revocato e link disattivato su Telegram." : revoked.message;
        return Record{{"link_revoked", revoked.link_revoked}, {"text", text}};
    })
{}

StoreJobWorker::StoreJobWorker(std::string failure_text, Job job, QObject* parent)
    : TvAdminWorker(parent, std::move(failure_text), std::move(job))
{}

Result<PageData> read_page_data(const std::filesystem::path& db)
{
    PageData data;
    QV_TRY(data.settings, store::all_settings(db));
    QV_TRY(data.channels, store::list_library_channels(db));
    QV_TRY(data.users, store::list_users(db));
    QV_TRY(data.comparison, store::list_user_comparison(db));
    QV_TRY(data.recent_invites, store::list_invites(db, 1000));
    data.invites.assign(data.recent_invites.begin(),
                        data.recent_invites.begin() + std::min<std::size_t>(500, data.recent_invites.size()));
    QV_TRY(data.backups, store::list_backups(db, 500));
    QV_TRY(data.permissions, store::list_permissions(db));
    QV_TRY(data.logs, store::list_logs(db, 300));
    return data;
}

} // namespace qv::pages::server::tv_admin
