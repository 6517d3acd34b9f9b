#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_timeout.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/loop.h"
#include "storage/index/tv_admin.h"

namespace mtproto {
class Client;
} // namespace mtproto

// The TV-app administration's work with Telegram, as the user's own account: coroutines for the account's
// loop. Their store calls run on the blocking runner (the worker pool), never on that loop, which also
// serves every stream. A caller bounds each call with the bound named below; a time-out ends the caller's
// wait, never the work, which may go on writing to the store.
namespace qv::bot::tvapp_admin {

using Record = storage::index::tv_admin::Record;
template <class T> using Task = boost::asio::awaitable<T>;

inline constexpr std::chrono::seconds kTitlesBound{180};
inline constexpr std::chrono::seconds kResolveUserBound{45};
inline constexpr std::chrono::seconds kScanBound{180};
inline constexpr std::chrono::seconds kMembersBound{240};
inline constexpr std::chrono::seconds kInvitesBound{180};
inline constexpr std::chrono::seconds kRealStateBound{900};
inline constexpr std::chrono::seconds kDeleteBound{45};

/// What every operation works with. `client` may be null: the operations that need it then fail with
/// "Client Telegram non disponibile.".
struct AdminContext
{
    std::shared_ptr<mtproto::Client> client;
    BlockingRunner& runner;
    std::filesystem::path db;
    Clock& clock;
};

struct ChannelChoice
{
    std::string channel_id, label;
};

struct ResolvedUser
{
    std::string user_uuid, telegram_user_id, username, display_name;
};

struct InviteResult
{
    std::string user_uuid, username;
    int sent_links = 0; // links that reached the user in the private message
    int links = 0;      // links made
    int total = 0;      // invite records made
};

struct RealStateTotals
{
    int channels = 0, users = 0, backups = 0, unknown = 0, missing = 0, duplicates = 0, accepted_invites = 0;
};

struct RevokeResult
{
    bool link_revoked = false; // the link no longer works on Telegram
    std::string message;
};

[[nodiscard]] Record to_record(const ResolvedUser& user);
[[nodiscard]] Record to_record(const InviteResult& result);
[[nodiscard]] Record to_record(const RealStateTotals& totals);
/// "{'channels': 3, 'users': 12, ...}": the totals as the log message writes them.
[[nodiscard]] std::string totals_text(const RealStateTotals& totals);

/// The library channels of the index, recorded with their counts.
Task<std::vector<Record>> detect_channels(AdminContext ctx);
/// Titles and usernames of the library channels; a channel that fails is logged and skipped. How many
/// were updated.
Task<int> resolve_channel_titles(AdminContext ctx);
Task<ResolvedUser> resolve_user(AdminContext ctx, std::string username);
/// The backups among the newest `limit` messages (0: 200); how many were registered.
Task<int> scan_backup_channel(AdminContext ctx, std::string channel_id, int limit);
/// Every participant of the channel recorded as a user who joined it; how many.
Task<int> sync_channel_members(AdminContext ctx, std::string channel_id);
Task<InviteResult> send_invites(AdminContext ctx, std::string username, std::vector<ChannelChoice> channels);
Task<RealStateTotals> sync_real_state(AdminContext ctx);
/// Revokes the invite's link on Telegram (when there is a client and a link), then marks the invite
/// "revocato" and the user's permission on its channel `revoked`.
Task<RevokeResult> revoke_invite_link(AdminContext ctx, std::string invite_uuid);
/// Sends "Invito di accesso alla libreria:" and the link again, in private, to the user of `username`; the
/// id of the message sent. The caller records the outcome on the invite.
Task<std::string> resend_invite_message(AdminContext ctx, std::string username, std::string link);
/// Removes the user (a numeric Telegram id) from the channel and bans them from viewing it, with no end.
Task<void> ban_from_channel(AdminContext ctx, std::string channel_id, std::string telegram_user_id);
/// Deletes one message of a channel; true when it is gone.
Task<bool> delete_backup_message(std::shared_ptr<mtproto::Client> client,
                                 std::string channel_id,
                                 std::string message_id);

/// The clean-up, run on the calling (worker) thread: each stale backup's message is deleted on `loop` with
/// a wait of kDeleteBound, and its row marked as soon as it is gone; a failed or timed-out deletion ends the
/// run (`error`). Without a client or loop nothing is deleted and the stale rows come back as `stale`.
[[nodiscard]] Result<storage::index::tv_admin::CleanupResult>
cleanup_backups(const std::filesystem::path& db,
                int keep,
                std::shared_ptr<mtproto::Client> client,
                Loop* loop,
                Clock& clock);

/// The caller's bounded wait: the work's result, or a timeout Error after `bound` on `clock` while the
/// work goes on.
template <class T> Task<Result<T>> bounded(Clock& clock, std::chrono::seconds bound, Task<T> work)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await wait_at_most(clock, bound, std::move(work));
            co_return ok_result();
        } else {
            T value = co_await wait_at_most(clock, bound, std::move(work));
            co_return Result<T>(std::move(value));
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::timed_out)
            co_return Error(ErrorCode::timeout,
                            "Nessuna risposta entro " + std::to_string(bound.count()) +
                                " s: l'operazione prosegue in background.");
        co_return Error(ErrorCode::telegram, e.what());
    } catch (const ErrorException& e) {
        co_return e.error();
    } catch (const std::exception& e) {
        co_return Error(ErrorCode::telegram, e.what());
    }
}

/// `work` submitted to the account's loop from another thread, waited for at most `bound` on `clock`.
template <class T>
[[nodiscard]] Result<T>
run_on_account_loop(Loop& loop, Clock& clock, std::chrono::seconds bound, Task<T> work)
{
    // The loop's own bound is only a backstop for a loop that stopped serving; the clock's bound decides.
    auto done = loop.submit(bounded(clock, bound, std::move(work)), bound + std::chrono::seconds(30));
    if (!done.ok())
        return done.error();
    return std::move(done).value();
}

} // namespace qv::bot::tvapp_admin
