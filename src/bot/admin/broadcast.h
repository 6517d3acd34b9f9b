#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

// One text to every approved, not banned user of chosen roles, as an outbox batch the bot's sender
// delivers: the batch outlives the window and the bot, so a restart goes on where the last one stopped and
// nobody is written twice. Thread: any thread that may block (the page's worker, qvctl).
namespace qv::bot::admin {

inline constexpr const char* kBroadcastRunning = "Un invio massivo è già in corso.";
inline constexpr const char* kBroadcastNoTargets = "Nessun utente corrisponde ai ruoli selezionati.";

struct BroadcastTarget
{
    std::int64_t telegram_id = 0;
    std::string username, first_name, last_name;
};

/// "First Last"; else "@username"; else the id.
[[nodiscard]] std::string broadcast_label(const BroadcastTarget& target);

struct BroadcastStart
{
    std::int64_t batch = 0;
    int total = 0;
};

/// Reads the targets (empty scope: the users table; else the scope's access rows with its role override)
/// and writes one broadcast batch of them in that order, in one immediate transaction. Refused with
/// kBroadcastRunning while a broadcast batch is running (any process), with kBroadcastNoTargets when nobody
/// matches; roles and text must not be empty.
[[nodiscard]] Result<BroadcastStart> start_broadcast(const std::vector<int>& roles,
                                                     const std::string& text,
                                                     const std::string& scope_bot_key = {});

struct DirectStart
{
    std::int64_t batch = 0;
    std::string label; // the user as the owner reads it, as a broadcast names its targets
};

/// Writes a direct batch of one message to `telegram_id`, labelled with the user's name when the users
/// table knows it (else the id). Refused when the trimmed text is empty.
[[nodiscard]] Result<DirectStart> write_direct(std::int64_t telegram_id, const std::string& text);

/// Cancels the batch's pending entries; the one being sent finishes. The number cancelled.
[[nodiscard]] Result<int> cancel_batch(std::int64_t batch);

struct BroadcastFailure
{
    std::int64_t telegram_id = 0;
    std::string label;
    std::string reason;
};

struct BroadcastProgress
{
    std::int64_t batch = 0;
    std::string state; // running, done, cancelled
    int total = 0;
    int done = 0; // entries ended (sent, failed or cancelled)
    int sent = 0;
    int failed = 0;
    int cancelled = 0;
    std::vector<BroadcastFailure> failures; // in position order
};

[[nodiscard]] Result<BroadcastProgress> broadcast_progress(std::int64_t batch);

/// The broadcast batch still running, 0 when none.
[[nodiscard]] Result<std::int64_t> running_broadcast();

/// Every broadcast batch, newest first.
[[nodiscard]] Result<std::vector<BroadcastProgress>> list_broadcasts();

/// The end's failure tool tip: one line per failure for the first 60, then "... altri {n} utenti".
[[nodiscard]] std::string broadcast_failure_tooltip(const std::vector<BroadcastFailure>& failures);
/// The warning box's text: the first 25 lines, the rest counted, and the likely cause.
[[nodiscard]] std::string broadcast_failure_box(const std::vector<BroadcastFailure>& failures);

} // namespace qv::bot::admin
