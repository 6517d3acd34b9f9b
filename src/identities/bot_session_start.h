#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "mtproto/client.h"

namespace qv::identities {

// Every bot client of the product starts here. A bot's session file is disposable (the bot can always log
// in again with its token), and two of its failures are handled:
// - locked: another live client (this process or another) holds the file. Not damage: the start is
//   retried with growing pauses and the file is never deleted.
// - duplicated authorisation key: Telegram refuses the session. Its files are deleted once and the bot
//   logs in afresh.
// No token reaches a log line or an error text: they carry mask_token.

/// Makes a new, not yet started bot client bound to the session name, on the caller's executor.
using BotClientFactory = std::function<std::shared_ptr<mtproto::Client>()>;

/// The start's tuning, read from the environment at each start (unparsable: the default; clamped):
/// QUIVERLY_MTPROTO_SESSION_LOCK_RETRIES 8 (1-60), _SLEEP 0.35 s (0.05-30), _MAX_SLEEP 8 s (the first
/// pause to 120).
struct SessionLockTuning
{
    int attempts = 8;
    double first_pause = 0.35;
    double max_pause = 8.0;
};

[[nodiscard]] SessionLockTuning session_lock_tuning();
/// The pause after the `attempt`-th (1-based) locked attempt: min(max, first x 1.7^(attempt - 1)) seconds.
[[nodiscard]] double session_lock_pause(const SessionLockTuning& tuning, int attempt);

/// Raised when a start ends without any failure to report.
class BotSessionStartError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The session's four files: ".session", ".session-journal", ".session-wal", ".session-shm" (none for an
/// empty name). A name given with or without ".session" gives the same four.
[[nodiscard]] std::vector<std::filesystem::path>
session_file_candidates(const std::filesystem::path& session_name);

/// A duplicated authorisation key (AUTH_KEY_DUPLICATED first, then the texts that name it).
[[nodiscard]] bool is_bot_session_conflict(const std::exception& error);
/// A session file held by another client (ClientErrc::session_locked first, then SQLite's lock texts).
[[nodiscard]] bool is_bot_session_locked(const std::exception& error);
/// A session file another running process holds (the failure names its pid): it lets go only when that
/// process ends.
[[nodiscard]] bool is_bot_session_held_elsewhere(const std::exception& error);

/// Deletes the session's existing files; a file that cannot be deleted is logged and skipped.
/// Returns the number deleted. Blocking (files): never on a loop.
int reset_bot_session_files(const std::filesystem::path& session_name,
                            const std::shared_ptr<qv::log::Logger>& logger = nullptr,
                            std::string_view label = "bot");

/// Disconnects and waits for it; ignores every failure (and a null client).
[[nodiscard]] mtproto::Task<void> safe_disconnect(std::shared_ptr<mtproto::Client> client);

/// What a start does with a session file another running process holds, which lets go only when that
/// process ends: wait for it as for a lock of this process's own (a command asked for that very bot), or
/// fail at once (a pool that goes on with its other bots or the account).
enum class HeldElsewhere
{
    wait,
    fail_at_once,
};

/// Starts a bot: a fresh client per attempt, always disconnected before the next one; pauses are
/// `clock` sleeps on the caller's executor, and the repair deletes the session's files on `runner`.
/// Returns the started client; throws the last failure.
/// Thread: the executor the factory's clients are bound to.
[[nodiscard]] mtproto::Task<std::shared_ptr<mtproto::Client>>
start_bot_with_session_repair(BotClientFactory client_factory,
                              std::filesystem::path session_name,
                              std::string bot_token,
                              std::shared_ptr<qv::log::Logger> logger,
                              std::string label,
                              qv::Clock& clock,
                              qv::BlockingRunner& runner,
                              HeldElsewhere held_elsewhere);

} // namespace qv::identities
