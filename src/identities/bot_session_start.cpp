/*
 * Starts a bot's MTProto session and recovers from two kinds of failure: a locked session file,
 * retried after growing pauses, and a session the server or the text reports as conflicting, whose
 * files are deleted once before another try. Each attempt uses a new client, and the failed one is
 * disconnected before anything else happens to its files. Failures are sorted by exception type
 * first and by message text second. Anything that is neither locked nor a first conflict goes back
 * to the caller, with the token redacted from its text.
 */
#include "identities/bot_session_start.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <system_error>

#include "base/env.h"
#include "base/text/unicode.h"
#include "identities/bot_tokens.h"
#include "mtproto/errors.h"
#include "mtproto/session_file.h"
#include "storage/settings/settings_rules.h"

namespace qv::identities {

namespace {

constexpr std::size_t kReasonChars = 220;
constexpr double kPauseGrowth = 1.7;

// Compared with lower-cased text, so a new marker must be written in lower case to match.
constexpr std::array<std::string_view, 5> kLockMarkers = {"database is locked",
                                                          "database table is locked",
                                                          "database schema is locked",
                                                          "sqlite database is locked",
                                                          "database is busy"};

/// The text both classifiers read: kind, ": ", message, lower case.
std::string classifier_text(const std::exception& error)
{
    return text::to_lower(mtproto::error_text(error));
}

bool contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

/// The failure as a log reason: one line, at most 220 characters, without the token.
std::string reason_of(const std::exception& error, const std::string& token)
{
    // Redaction comes before the cut: a token cut in half at the limit would no longer match and
    // its first part would reach the log.
    std::string text = redact_token(error.what(), token);
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return storage::settings::utf8_prefix(text, kReasonChars);
}

/// Rethrows the failure; one whose text would quote the token is replaced by the same text redacted.
[[noreturn]] void rethrow_without_token(std::exception_ptr failure, const std::string& token)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        const std::string text = mtproto::error_text(e);
        if (!token.empty() && contains(text, token))
            throw BotSessionStartError(redact_token(text, token));
        // Rethrowing the original keeps its type, so callers can still tell an RpcError from a
        // ClientError. Only a text that quotes the token loses it. An exception not derived from
        // std::exception passes through this function unchanged.
        throw;
    }
}

struct Classified
{
    bool locked = false;
    bool conflict = false;
    std::string reason;
    long holder_pid = 0; // another live process holds the locked file
};

Classified classify(std::exception_ptr failure, const std::string& token)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        const auto* local = dynamic_cast<const mtproto::ClientError*>(&e);
        // Both flags can be set for one failure; the retry loop tests the lock first, so such a
        // failure never deletes files.
        return {is_bot_session_locked(e),
                is_bot_session_conflict(e),
                reason_of(e, token),
                local != nullptr ? local->holder_pid() : 0};
    } catch (...) {
        return {false, false, "unknown failure"};
    }
}

std::chrono::steady_clock::duration pause_duration(double seconds)
{
    // A conversion from floating-point seconds to integer clock ticks needs an explicit rounding;
    // it is not implicit in chrono.
    return std::chrono::round<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

SessionLockTuning session_lock_tuning()
{
    SessionLockTuning t;
    t.attempts = static_cast<int>(env_int("QUIVERLY_MTPROTO_SESSION_LOCK_RETRIES", 8, 1, 60));
    // Read before the longest pause, which uses it as its lower bound: a first pause of 10 s lifts
    // the default longest pause from 8 s to 10 s.
    t.first_pause = env_double("QUIVERLY_MTPROTO_SESSION_LOCK_SLEEP", 0.35, 0.05, 30.0);
    // A longest pause below the first one is raised to it (the default 8 s too, under a longer first pause).
    t.max_pause = std::clamp(env_double("QUIVERLY_MTPROTO_SESSION_LOCK_MAX_SLEEP", 8.0, t.first_pause, 120.0),
                             t.first_pause,
                             120.0);
    return t;
}

double session_lock_pause(const SessionLockTuning& tuning, int attempt)
{
    // With the defaults, attempts 1 to 4 give 0.35, 0.595, about 1.01 and 1.72 s; attempt 7 would
    // give about 8.45 s and is capped at 8. An attempt below 1 counts as the first.
    return std::min(tuning.max_pause, tuning.first_pause * std::pow(kPauseGrowth, std::max(0, attempt - 1)));
}

std::vector<std::filesystem::path> session_file_candidates(const std::filesystem::path& session_name)
{
    // An empty name yields no candidates, so a reset with it deletes nothing.
    if (session_name.empty())
        return {};
    const auto files = mtproto::session_companions(session_name);
    return {files.begin(), files.end()};
}

bool is_bot_session_conflict(const std::exception& error)
{
    // The typed server error is matched by its exact name; the text tests below serve failures
    // that arrive as another type. "authorization key" alone is not enough, the text must also
    // mention a session file.
    if (const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&error);
        rpc && rpc->name() == "AUTH_KEY_DUPLICATED")
        return true;
    const std::string text = classifier_text(error);
    return contains(text, "authkeyduplicated") ||
           (contains(text, "authorization key") && contains(text, "session file")) ||
           contains(text, "used under two different ip addresses");
}

bool is_bot_session_locked(const std::exception& error)
{
    if (const auto* local = dynamic_cast<const mtproto::ClientError*>(&error);
        local && local->errc() == mtproto::ClientErrc::session_locked)
        return true;
    const std::string text = classifier_text(error);
    return std::any_of(kLockMarkers.begin(), kLockMarkers.end(), [&](std::string_view marker) {
        return contains(text, marker);
    });
}

bool is_bot_session_held_elsewhere(const std::exception& error)
{
    const auto* local = dynamic_cast<const mtproto::ClientError*>(&error);
    // Relies on the typed error alone, because a lock recognised only by its text carries no
    // process id.
    return local != nullptr && local->errc() == mtproto::ClientErrc::session_locked && local->holder_pid() > 0;
}

int reset_bot_session_files(const std::filesystem::path& session_name,
                            const std::shared_ptr<qv::log::Logger>& logger,
                            std::string_view label)
{
    int removed = 0;
    for (const auto& file : session_file_candidates(session_name)) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link is still found, and remove
        // then deletes the link and not its target.
        if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec)))
            continue;
        // A file that vanished since the check gives false without an error: it is neither counted
        // nor logged.
        if (std::filesystem::remove(file, ec)) {
            ++removed;
        } else if (ec && logger) {
            logger->warn(
                "Impossibile rimuovere sessione MTProto {} per {}: {}", file.string(), label, ec.message());
        }
    }
    if (removed > 0 && logger)
        logger->warn("Sessione MTProto rigenerata per {}: rimossi {} file", label, removed);
    return removed;
}

mtproto::Task<void> safe_disconnect(std::shared_ptr<mtproto::Client> client)
{
    // The client is null when the factory itself threw.
    if (!client)
        co_return;
    try {
        co_await client->disconnect();
    } catch (...) {
        // A client that cannot even disconnect is dropped; the next attempt makes a new one.
    }
}

// Lock retries and the one repair share the same attempt counter, so a conflict on attempt 1
// followed by a lock on attempt 2 waits 0.595 s by default, not 0.35 s.
mtproto::Task<std::shared_ptr<mtproto::Client>>
start_bot_with_session_repair(BotClientFactory client_factory,
                              std::filesystem::path session_name,
                              std::string bot_token,
                              std::shared_ptr<qv::log::Logger> logger,
                              std::string label,
                              qv::Clock& clock,
                              qv::BlockingRunner& runner,
                              HeldElsewhere held_elsewhere)
{
    const SessionLockTuning tuning = session_lock_tuning();
    // The label goes into every log line and into the fallback exception, so it is redacted once
    // here.
    label = redact_token(label, bot_token);
    std::exception_ptr last_failure;
    bool repaired = false;
    for (int attempt = 1; attempt <= tuning.attempts; ++attempt) {
        std::shared_ptr<mtproto::Client> client;
        std::exception_ptr failure;
        try {
            client = client_factory();
            (void)co_await client->start_bot(bot_token);
            co_return client;
        } catch (...) {
            // The failure is stored because co_await is not allowed inside a catch handler; the
            // disconnect and the pauses have to run after it.
            failure = std::current_exception();
        }
        co_await safe_disconnect(std::move(client));
        last_failure = failure;
        const Classified what = classify(failure, bot_token);

        if (what.locked && what.holder_pid > 0 && held_elsewhere == HeldElsewhere::fail_at_once) {
            // Held by another running process: it lets go when it ends, not within the pauses below.
            logger->warn("{}: sessione MTProto in uso dal processo {}, nessun retry: {}",
                         label,
                         what.holder_pid,
                         what.reason);
            rethrow_without_token(failure, bot_token);
        }
        if (what.locked) {
            // The last attempt rethrows without sleeping: with 8 attempts there are at most 7
            // pauses, about 19.6 s in all by default.
            if (attempt == tuning.attempts) {
                logger->warn("{}: sessione MTProto ancora bloccata dopo {} tentativi: {}",
                             label,
                             tuning.attempts,
                             what.reason);
                rethrow_without_token(failure, bot_token);
            }
            const double pause = session_lock_pause(tuning, attempt);
            logger->warn("{}: sessione MTProto occupata, retry {}/{} tra {:.2f}s: {}",
                         label,
                         attempt,
                         tuning.attempts,
                         pause,
                         what.reason);
            co_await clock.sleep_for(pause_duration(pause));
            continue;
        }
        // The flag limits deletion to once per call; a second conflict falls through to the
        // rethrow below, since fresh files did not help.
        if (what.conflict && !repaired) {
            logger->warn("{}: sessione MTProto non valida, rigenero e riprovo: {}", label, what.reason);
            // The failed client's session file is closed by now (its disconnect waits for the close).
            std::function<void()> reset = [session_name, logger, label] {
                (void)reset_bot_session_files(session_name, logger, label);
            };
            // Awaited so that the next client is not created until the deletion has finished.
            co_await runner.run(std::move(reset));
            repaired = true;
            continue;
        }
        rethrow_without_token(failure, bot_token);
    }
    // Reached when the repair fell on the last allowed attempt; the caller then gets the conflict
    // that caused it.
    if (last_failure)
        rethrow_without_token(last_failure, bot_token);
    throw BotSessionStartError(label + ": avvio sessione MTProto non riuscito");
}

} // namespace qv::identities
