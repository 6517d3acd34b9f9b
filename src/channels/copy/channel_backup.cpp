/*
 * Copies the media messages of one channel into another, oldest first, and records a cursor after
 * each one so that a later run can go on from there. run_channel_backup builds one BackupRun,
 * whose run() calls prepare_and_copy to open the store, find the first id and assemble the bots
 * and main account that take turns sending. copy_loop then feeds one message at a time through
 * pick, attempt_copy and move_cursor, and register_kept hands finished copies to the file index in
 * batches. The caller shares only BackupControl with the run; stop, pause and rate changes are
 * polled there between steps. When the loop ends or fails, copies still held are registered before
 * the bots are disconnected.
 */
#include "channels/copy/channel_backup.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async_timeout.h"
#include "base/atomic_file.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "channels/copy/copy_scheduler.h"
#include "channels/copy/copy_send.h"
#include "identities/bot_session_start.h"
#include "identities/bot_tokens.h"
#include "identities/runtime_activity.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "mtproto/peer_id.h"
#include "storage/channel_monitor/channel_monitor_store.h"

namespace qv::channels::copy {

namespace {

namespace fs = std::filesystem;
namespace sch = identities::scheduler;
using nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

// Applies to each token separately, and fill_slots starts tokens one after another: four
// unresponsive ones can hold up the preparation for about two minutes.
constexpr auto kBotStartBound = std::chrono::seconds(30);
constexpr auto kBotRequestTimeout = std::chrono::seconds(30);
constexpr int kBotRequestRetries = 5;
constexpr int kResumeDestinationReads = 30;
constexpr std::size_t kResumeFingerprints = 5;
constexpr int kCursorWriteAttempts = 3;
// Caps how far resume_search walks through the source; without a match within this many messages,
// the run starts at id 1.
constexpr int kResumeSourceReads = 5000;
// Longest single sleep while waiting for a send slot. A low rate can mean seconds between sends,
// and a stop must be noticed sooner than that.
constexpr auto kRateStep = std::chrono::milliseconds(250);
constexpr auto kPauseStep = std::chrono::milliseconds(500);
// Delay before pick() looks again when no identity is rested or the scheduler allows none of them.
constexpr auto kNoIdentityStep = std::chrono::seconds(1);
// Used both for the leases and for the candidate query, so the scheduler judges and accounts for
// the same operation. Change it in one place only.
constexpr const char* kOperation = "copy_message";
constexpr const char* kGoneText = "messaggio sorgente non piu' disponibile";

auto logger()
{
    return log::get("channel_backup");
}

// One sender in the rotation: a bot with its own client, or the main account. The peers are kept
// per identity because MTProto access hashes belong to the account that obtained them, so a bot
// cannot use the main account's src and dst.
struct Identity
{
    std::shared_ptr<mtproto::Client> client;
    mtproto::InputPeer src, dst;
    std::string name;
    sch::Candidate candidate;
    bool bot = false;
    // Empty for the main account. For a bot it is the key under which its busy mark is released
    // when it leaves the rotation.
    std::string token_sig;
    // Attempts completed since the last rest, counting those where the source message turned out
    // to be gone. At kSendsBeforeRest the identity is passed over by pick() until its rest has
    // elapsed.
    int sends = 0;
    // Start of the rest; set when sends reaches the limit or on a flood wait, and cleared by
    // pick() together with sends.
    std::optional<SteadyTime> rest_since;
};

std::string curly(const std::string& title)
{
    return "\u201c" + title + "\u201d";
}

// substr clamps the length, so an id shorter than eight characters comes back whole and needs no
// check.
std::string short_id(const std::string& token_id)
{
    return token_id.substr(0, 8);
}

/// How the scheduler keys an identity; without it, the bot signature or else the label.
std::string key_of(const sch::Candidate& candidate)
{
    return sch::candidate_identity(candidate).identity_key;
}

// State of a single run. Its coroutines await one another in sequence, so the rotation, counters
// and kept copies are touched by one flow of control and carry no lock; what other threads may
// change goes through m_control.
class BackupRun : public std::enable_shared_from_this<BackupRun>
{
public:
    // Both titles start out as the numeric channel ids and are replaced once prepare_and_copy has
    // resolved the entities, so a message written earlier still has something to show.
    BackupRun(BackupServices services, BackupRequest request, BackupEvents events, std::shared_ptr<BackupControl> control)
        : m_services(std::move(services))
        , m_request(std::move(request))
        , m_events(std::move(events))
        , m_control(std::move(control))
        , m_store(m_services.cursor_db)
        , m_src_text(std::to_string(m_request.src_channel_id))
        , m_dst_text(std::to_string(m_request.dst_channel_id))
        , m_src_title(m_src_text)
        , m_dst_title(m_dst_text)
        , m_leases(m_services.scheduler, m_dst_text, kOperation)
    {
        // A folder id made only of blanks becomes empty here, and an empty m_folder means that no
        // registration record is built for new copies.
        auto folder = std::string(text::trim_unicode(m_request.filemanager_folder_id));
        m_folder = std::move(folder);
    }

    // The shared_ptr is taken by value so that the coroutine frame owns the run until it finishes.
    // run() itself holds only a bare this pointer; started directly, it would dangle as soon as
    // the caller let go of the object.
    static mtproto::Task<BackupResult> go(std::shared_ptr<BackupRun> run) { co_return co_await run->run(); }

private:
    // ---- the run ----

    mtproto::Task<BackupResult> run()
    {
        // The exception is carried out of the handlers because co_await is not allowed inside a
        // catch block, and registration and disconnecting both need to await. Cancellation is not
        // recorded as a failure: operation_aborted leaves at once for whoever cancelled the run.
        std::exception_ptr failure;
        try {
            co_await prepare_and_copy();
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted)
                throw;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            m_result.failed = true;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                m_result.error = e.what();
            }
            logger()->error("Errore in ChannelBackupWorker: {}", m_result.error);
        }
        // Whatever ended the run, the copies made are registered and the bots let go.
        co_await register_kept(true);
        co_await disconnect_bots();
        if (!failure)
            say("** Backup Streaming completato **");
        co_return m_result;
    }

    mtproto::Task<void> prepare_and_copy()
    {
        // The store reports errors as results. The jobs here turn them into exceptions, so that a
        // database that cannot be opened or read ends the preparation and its message reaches
        // m_result.error through run().
        std::function<bool()> init = [this] {
            auto made = m_store.init_db();
            if (!made.ok())
                throw std::runtime_error(made.error().message);
            return true;
        };
        co_await blocking<bool>(std::move(init));
        // Needs the tables opened just above, and runs before any peer is resolved: copies owed
        // from earlier are registered even if a channel can no longer be reached.
        co_await retry_pending();
        std::function<std::optional<std::int64_t>()> read_cursor = [this] {
            auto read = m_store.last_message_id(m_src_text, m_dst_text);
            if (!read.ok())
                throw std::runtime_error(read.error().message);
            return *read;
        };
        const std::optional<std::int64_t> cursor = co_await blocking<std::optional<std::int64_t>>(std::move(read_cursor));

        say("[Preparazione] Risolvo peer dei canali\u2026");
        const mtproto::PeerRef src_ref(mtproto::marked_channel(m_request.src_channel_id));
        const mtproto::PeerRef dst_ref(mtproto::marked_channel(m_request.dst_channel_id));
        const mtproto::Entity src_entity = co_await main().get_entity(src_ref);
        const mtproto::Entity dst_entity = co_await main().get_entity(dst_ref);
        m_main_src = mtproto::input_peer(src_entity);
        m_main_dst = mtproto::input_peer(dst_entity);
        m_src_title = mtproto::display_name(src_entity);
        m_dst_title = mtproto::display_name(dst_entity);
        say("[Preparazione] Peer risolti: " + curly(m_src_title) + " \u2192 " + curly(m_dst_title));

        // A stored cursor wins over the requested start_from, which is read only in resume_search.
        // With a cursor of 100 the run begins at 101 and loads the destination's newest media to
        // recognise a copy whose cursor write was lost.
        std::int64_t first = 1;
        if (cursor) {
            first = *cursor + 1;
            co_await read_landed_copies();
        } else {
            first = co_await resume_search();
        }
        co_await set_up_identities();
        say(fmt::format("[Backup Streaming] Da {} \u2192 {}, parto da msg_id {} con {} identit\u00e0",
                        curly(m_src_title), curly(m_dst_title), first, m_rotation.size()));

        std::int64_t newest = 0;
        try {
            mtproto::HistoryQuery query;
            query.limit = 1;
            const auto page = co_await main().get_history(m_main_src, query);
            if (!page.messages.empty())
                newest = page.messages.front().id;
        } catch (const std::exception& e) {
            logger()->warn("Lettura ultimo messaggio sorgente non riuscita: {}", e.what());
        }
        // Covers an empty source (newest stays 0) and a source already copied to its end: with a
        // cursor of 150, first is 151, and a newest id of 150 leaves nothing to do. Progress is
        // still initialised, with a total of 0.
        if (newest == 0 || newest < first) {
            if (m_events.progress_init)
                m_events.progress_init(first, first, 0);
            say("[Backup Streaming] Nessun messaggio da copiare.");
            co_return;
        }
        // A width of ids, not a number of messages: from 101 to 150 gives 50, although deleted ids
        // in between are never listed. This is why the messages call the total estimated, and
        // m_scanned may end below it.
        m_total = newest - first + 1;
        if (m_events.progress_init)
            m_events.progress_init(first, newest, m_total);
        say(fmt::format("[Backup Streaming] Avvio immediato. Range stimato: {} \u2192 {}", first, newest));
        co_await copy_loop(first);
    }

    // ---- resume ----

    /// The destination's newest media (at most kResumeFingerprints among its kResumeDestinationReads
    /// newest messages), newest first, with their fingerprints.
    mtproto::Task<std::vector<std::pair<mtproto::Message, Fingerprint>>> destination_newest()
    {
        // Messages without a fingerprint are passed over and do not use up one of the kept places.
        // The page's newest-first order is preserved, and both users of this list rely on it to
        // settle on the oldest of equal copies.
        std::vector<std::pair<mtproto::Message, Fingerprint>> out;
        mtproto::HistoryQuery query;
        query.limit = kResumeDestinationReads;
        const auto page = co_await main().get_history(m_main_dst, query);
        for (const auto& message : page.messages) {
            if (out.size() >= kResumeFingerprints)
                break;
            if (auto print = message_fingerprint(message))
                out.emplace_back(message, std::move(*print));
        }
        co_return out;
    }

    /// A run that resumes from its cursor may hold, as the destination's newest media, the copy of the
    /// message after the cursor: its send landed and the run died (or its cursor write failed) before the
    /// cursor moved. Read once, before the copy loop.
    mtproto::Task<void> read_landed_copies()
    {
        // A failed read is only logged and leaves m_landed empty. The run goes on, but then it
        // cannot recognise a copy that landed before the cursor moved.
        try {
            m_landed = co_await destination_newest();
        } catch (const std::exception& e) {
            logger()->warn("Lettura destinazione per la ripresa non riuscita: {}", e.what());
        }
    }

    /// The destination copy of `listed` among m_landed, once: only the first media message of a resumed
    /// run is looked up.
    std::optional<mtproto::Message> landed_copy_of(const mtproto::Message& listed)
    {
        // Emptying the list on the first call is what limits the lookup to one message. Each
        // cursor is written before the next message is sent, so at most the first media message
        // can have landed unrecorded; a later message with the same fingerprint is a repeat in the
        // source and has to be copied.
        auto landed = std::exchange(m_landed, {});
        const auto print = message_fingerprint(listed);
        if (!print)
            return std::nullopt;
        std::optional<mtproto::Message> found;
        for (const auto& [message, landed_print] : landed)
            if (landed_print == *print)
                found = message; // newest first: the oldest equal copy is the one kept
        return found;
    }

    // Finds the first id to copy when the database has no cursor. An explicit start_from above 1
    // is taken as it is; otherwise the destination's newest fingerprints are searched for in the
    // source. An unreadable channel, an empty destination, no match or a stop all give 1, the
    // start of the source.
    mtproto::Task<std::int64_t> resume_search()
    {
        if (m_request.start_from > 1)
            co_return m_request.start_from;
        say("[Resume] Nessun cursore DB: provo recovery dal canale destinazione\u2026");
        std::vector<std::pair<mtproto::MessageId, Fingerprint>> kept;
        // Only ids and fingerprints are kept, since the comparison needs nothing else from the
        // destination messages.
        try {
            for (const auto& [message, print] : co_await destination_newest())
                kept.emplace_back(message.id, print);
        } catch (const std::exception& e) {
            say(std::string("[Resume] Recovery saltato: non leggo la destinazione (") + e.what() + ")");
            co_return 1;
        }
        if (m_control->stop_requested())
            co_return 1;
        if (kept.empty()) {
            say("[Resume] Destinazione vuota o senza media: parto da msg_id 1");
            co_return 1;
        }
        try {
            mtproto::IterQuery query;
            query.limit = kResumeSourceReads;
            auto cursor = m_services.main_client->iter_messages(m_main_src, query);
            for (;;) {
                if (m_control->stop_requested())
                    co_return 1;
                const std::optional<mtproto::Message> next = co_await cursor->next();
                if (!next)
                    break;
                const auto print = message_fingerprint(*next);
                // The oldest of equal destination copies is the one named.
                std::optional<mtproto::MessageId> matched;
                // kept runs from newest to oldest and the loop does not break on a hit, so the
                // last assignment is the oldest equal copy. Only the log names that id; the resume
                // point depends on the source message alone.
                if (print)
                    for (const auto& [dst_id, dst_print] : kept)
                        if (dst_print == *print)
                            matched = dst_id;
                if (matched) {
                    // The matched message is already in the destination, so copying starts right
                    // behind it: a match on source id 120 resumes at 121.
                    const auto resume = next->id + 1;
                    say(fmt::format("[Resume] Match trovato: dst msg {} corrisponde a src msg {}. Riparto da {}",
                                    *matched, next->id, resume));
                    co_return resume;
                }
            }
        } catch (const std::exception& e) {
            say(std::string("[Resume] Recovery saltato: non riesco a cercare nel sorgente (") + e.what() + ")");
            co_return 1;
        }
        say("[Resume] Nessun match affidabile trovato: parto da msg_id 1");
        co_return 1;
    }

    // ---- identities ----

    mtproto::Task<void> set_up_identities()
    {
        say("[Preparazione] Controllo bot disponibili\u2026");
        const auto& tokens = m_services.tokens;
        if (tokens.empty() || !m_services.factory) {
            say("\u2139\ufe0f Nessun BOT_TOKENS: user\u00f2 l'account principale");
            append_client();
            co_return;
        }
        // The number of bots follows from the rate as well as from the tokens, so a slow backup
        // leaves tokens free for other work. rebalance() computes it again when the rate changes.
        m_target.store(backup_bot_slots(static_cast<int>(tokens.size()), m_control->rate()));
        std::string masked;
        for (const auto& token : tokens)
            masked += (masked.empty() ? "" : ", ") + identities::mask_token(token);
        // The count and masked forms only: a token in a log line is a credential given away.
        say(fmt::format("[Preparazione] Token bot configurati: {} ({}); uso intelligente: {} bot per limite {} msg/min",
                        tokens.size(), masked, m_target.load(), m_control->rate()));
        m_pending_tokens.assign(tokens.begin(), tokens.end());
        co_await fill_slots();
        const int started = bot_count();
        if (started < static_cast<int>(tokens.size()))
            say(fmt::format(
                "[Preparazione] {} bot lasciati liberi: riserva per stream, probe e altri processi.",
                static_cast<int>(tokens.size()) - started));
        if (started == 0) {
            say("\u26a0\ufe0f Nessun bot valido: uso l'account principale");
            append_client();
            co_return;
        }
        // The account goes in after the bots, and first_allowed prefers the earliest entry, so at
        // the start the bots send first. Bots started later by fill_slots are appended behind the
        // account.
        append_client();
        say(fmt::format("\u2705 Identit\u00e0 disponibili: {} (bot + account principale)", m_rotation.size()));
    }

    // Wraps the main account as a rotation entry with the peers resolved earlier, so
    // prepare_and_copy must have set m_main_src and m_main_dst before this is called.
    void append_client()
    {
        Identity client;
        client.client = m_services.main_client;
        client.src = m_main_src;
        client.dst = m_main_dst;
        client.name = std::string(sch::kClientLabel);
        client.candidate = sch::Candidate(json{{"bot_label", sch::kClientLabel}, {"label", sch::kClientLabel}});
        m_rotation.push_back(std::move(client));
    }

    [[nodiscard]] int bot_count() const
    {
        return static_cast<int>(std::count_if(m_rotation.begin(), m_rotation.end(), [](const Identity& i) { return i.bot; }));
    }

    // Starts pending tokens one by one until the target is met or none are left. A bot that fails
    // does not count towards the target: with a target of 2 and tokens A, B and C, a failing A
    // leads to both B and C being started.
    mtproto::Task<void> fill_slots()
    {
        while (bot_count() < m_target.load() && !m_pending_tokens.empty()) {
            const std::string token = m_pending_tokens.front();
            // Removed before the attempt, so a token that fails or times out is not tried again in
            // this run.
            m_pending_tokens.erase(m_pending_tokens.begin());
            const std::string id = short_id(identities::token_id(token));
            std::string skipped;
            try {
                co_await with_timeout(*m_services.clock, kBotStartBound, start_bot(token));
            } catch (const boost::system::system_error& e) {
                // Three outcomes share this handler: the elapsed bound is reported in plain words,
                // cancellation of the whole run must go on upwards, and anything else skips this
                // bot alone, with its text passed through redact_token before it is shown.
                if (e.code() == boost::asio::error::timed_out)
                    skipped = "timeout apertura sessione";
                else if (e.code() == boost::asio::error::operation_aborted)
                    throw;
                else
                    skipped = identities::redact_token(e.what(), token);
            } catch (const std::exception& e) {
                skipped = identities::redact_token(e.what(), token);
            }
            if (!skipped.empty())
                say("[Backup Streaming] Bot " + id + " saltato: " + skipped + ".");
        }
    }

    // Opens one bot's session, checks that it reaches both channels and only then adds it to the
    // rotation. An ordinary failure is logged and returns normally; a timeout or cancellation is
    // rethrown to fill_slots once the client has been disconnected.
    mtproto::Task<void> start_bot(std::string token)
    {
        const std::string token_id = identities::token_id(token);
        const std::string label = "Bot " + short_id(token_id);
        const fs::path folder = m_services.sessions_dir;
        // The file is named after the token's id, never the token, and the name is the same on
        // each run, so an existing session can be opened again.
        const fs::path session = folder / ("backup_bot_" + token_id);
        std::function<bool()> make_folder = [folder] {
            auto made = ensure_directory(folder, fs::perms::owner_all);
            if (!made.ok())
                throw std::runtime_error(made.error().message);
            return true;
        };
        co_await blocking<bool>(std::move(make_folder));
        mtproto::ClientOptions options;
        options.api_id = m_services.main_client->options().api_id;
        options.api_hash = m_services.main_client->options().api_hash;
        options.label = "backup " + label;
        options.request_timeout = kBotRequestTimeout;
        options.request_retries = kBotRequestRetries;
        const auto executor = co_await boost::asio::this_coro::executor;
        auto factory = m_services.factory;
        // A factory is passed instead of a finished client so that the session start can build the
        // client itself. It captures by value and therefore does not depend on this frame's
        // locals.
        const identities::BotClientFactory make_client = [factory, executor, session, options] {
            return factory->file_client(executor, session, options);
        };
        std::shared_ptr<mtproto::Client> client;
        Identity entry;
        bool usable = false;
        // Holds the exception until after the handlers, since safe_disconnect has to be awaited
        // and co_await cannot appear in a catch block.
        std::exception_ptr cancelled;
        try {
            client = co_await identities::start_bot_with_session_repair(make_client,
                                                                        session,
                                                                        token,
                                                                        log::get("mtproto_session_guard"),
                                                                        options.label,
                                                                        *m_services.clock,
                                                                        *m_services.runner,
                                                                        identities::HeldElsewhere::wait);
            // Auth keys live in these files: readable by the owner alone.
            std::function<bool()> restrict = [session] {
                for (const auto& file : identities::session_file_candidates(session)) {
                    std::error_code ignored;
                    if (fs::exists(file, ignored))
                        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ignored);
                }
                return true;
            };
            co_await blocking<bool>(std::move(restrict));
            const mtproto::User me = co_await client->get_me();
            entry.name = me.username.empty() ? me.first_name : "@" + me.username;
            json record{{"bot_key", identities::bot_key(token)},
                        {"bot_sig", identities::token_sig(token)},
                        {"token_sig", identities::token_sig(token)},
                        {"token_id", token_id},
                        {"bot_username", me.username.empty() ? std::string() : "@" + me.username},
                        {"bot_label", entry.name},
                        {"label", entry.name},
                        {"can_read", true},
                        {"can_send", true}};
            // The tags receive their own copy of the record, made here because the record is moved
            // into the candidate a few lines below. Swapping the two steps would leave the tags
            // with an emptied object.
            auto& tags = client->tags();
            tags.runtime_identity = std::make_shared<const json>(record);
            tags.runtime_channel_id = m_dst_text;
            tags.runtime_plugin = std::string(kPlugin);
            entry.candidate = sch::Candidate(std::move(record));
            // Resolving both peers through the bot's own client doubles as the access check: if
            // either call throws, usable stays false and the bot is turned away before it is given
            // a message.
            entry.src = co_await client->get_input_peer(mtproto::marked_channel(m_request.src_channel_id));
            entry.dst = co_await client->get_input_peer(mtproto::marked_channel(m_request.dst_channel_id));
            usable = true;
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted || e.code() == boost::asio::error::timed_out)
                cancelled = std::current_exception();
            else
                logger()->debug("{} non avviato: {}", label, identities::redact_token(e.what(), token));
        } catch (const std::exception& e) {
            logger()->debug("{} non avviato: {}", label, identities::redact_token(e.what(), token));
        }
        if (cancelled) {
            co_await identities::safe_disconnect(client);
            std::rethrow_exception(cancelled);
        }
        if (!usable) {
            say("\u26a0\ufe0f " + label + " ignorato: impossibile accedere al canale");
            co_await identities::safe_disconnect(client);
            co_return;
        }
        entry.client = client;
        entry.bot = true;
        entry.token_sig = identities::token_sig(token);
        say("\U0001f511 " + entry.name + ": disponibile");
        m_rotation.push_back(std::move(entry));
    }

    // Takes a bot out for the rest of the run: its token does not return to m_pending_tokens.
    // Erasing shifts the entries behind it, so an index obtained before this call must not be used
    // afterwards; copy_one picks again for that reason.
    mtproto::Task<void> drop_bot(std::size_t index, std::string reason)
    {
        Identity gone = std::move(m_rotation[index]);
        m_rotation.erase(m_rotation.begin() + static_cast<std::ptrdiff_t>(index));
        identities::runtime_activity().release_identity_busy(gone.token_sig);
        co_await identities::safe_disconnect(gone.client);
        say("[Backup Streaming] " + gone.name + " rimosso da questo backup: " +
            (reason.empty() ? std::string("errore operativo") : reason) + ".");
    }

    // Fits the number of bots to the current rate. Running and unused tokens are counted together:
    // 2 running and 3 pending are offered to backup_bot_slots as 5. Surplus bots are dropped, and
    // a later increase can draw only on tokens not yet tried.
    mtproto::Task<void> rebalance()
    {
        m_target.store(backup_bot_slots(bot_count() + static_cast<int>(m_pending_tokens.size()), m_control->rate()));
        while (bot_count() > m_target.load()) {
            // Searches for the last bot because the main account may stand anywhere among the
            // entries and must stay. One is found as long as the target is not negative, since
            // bot_count() is above it here.
            std::size_t last = m_rotation.size();
            for (std::size_t i = 0; i < m_rotation.size(); ++i)
                if (m_rotation[i].bot)
                    last = i;
            co_await drop_bot(last, "limite msg/min ridotto");
        }
        co_await fill_slots();
    }

    // The main account's client is not disconnected, as it belongs to the caller; clearing the
    // rotation only gives up this run's reference to it.
    mtproto::Task<void> disconnect_bots()
    {
        while (bot_count() > 0) {
            std::size_t first = 0;
            while (!m_rotation[first].bot)
                ++first;
            Identity gone = std::move(m_rotation[first]);
            m_rotation.erase(m_rotation.begin() + static_cast<std::ptrdiff_t>(first));
            identities::runtime_activity().release_identity_busy(gone.token_sig);
            co_await identities::safe_disconnect(gone.client);
        }
        m_rotation.clear();
    }

    // Lowers the shared rate and tells the caller. set_rate also raises the rebalance flag, so the
    // next pick() adjusts the number of bots. The 60 in the message is literal text and has to be
    // changed along with DEFAULT_MSG_PER_MINUTE.
    void flood_reset()
    {
        m_control->set_rate(DEFAULT_MSG_PER_MINUTE);
        if (m_events.rate_changed)
            m_events.rate_changed(DEFAULT_MSG_PER_MINUTE);
        say("[Backup Streaming] FloodWait rilevato: limite riportato automaticamente a 60 msg/min.");
    }

    // ---- picking, rate ----

    /// The index of the identity to send with; none on a stop.
    mtproto::Task<std::optional<std::size_t>> pick()
    {
        for (;;) {
            if (m_control->stop_requested())
                co_return std::nullopt;
            // Pausing takes effect between messages: one already handed to attempt_copy is
            // finished first. The stop check inside the loop lets a paused run end without being
            // resumed.
            while (m_control->paused()) {
                if (m_control->stop_requested())
                    co_return std::nullopt;
                co_await m_services.clock->sleep_for(kPauseStep);
            }
            if (m_control->stop_requested())
                co_return std::nullopt;
            // Done before the indices are collected, because rebalancing adds and removes entries
            // of m_rotation.
            if (m_control->take_rebalance())
                co_await rebalance();
            const auto now = m_services.clock->steady_now();
            std::vector<std::size_t> ready;
            for (std::size_t i = 0; i < m_rotation.size(); ++i) {
                auto& identity = m_rotation[i];
                // Both conditions are needed: the limit has been reached and kRestSeconds have
                // passed since. The counter then starts again from zero, which makes the identity
                // ready in this same pass.
                if (identity.sends >= kSendsBeforeRest && identity.rest_since &&
                    now - *identity.rest_since >= std::chrono::seconds(kRestSeconds)) {
                    identity.sends = 0;
                    identity.rest_since.reset();
                }
                if (identity.sends < kSendsBeforeRest)
                    ready.push_back(i);
            }
            const std::optional<std::size_t> chosen = co_await first_allowed(ready);
            if (chosen)
                co_return chosen;
            co_await m_services.clock->sleep_for(kNoIdentityStep);
        }
    }

    // Returns the first ready identity that the scheduler lets through. Without a scheduler, or
    // when its query fails, the first ready one is used so that the backup does not stall on it;
    // none means that pick() sleeps and asks again.
    mtproto::Task<std::optional<std::size_t>> first_allowed(std::vector<std::size_t> ready)
    {
        if (ready.empty())
            co_return std::nullopt;
        if (!m_services.scheduler)
            co_return ready.front();
        sch::CandidateQuery query;
        for (const auto i : ready)
            query.candidates.push_back(m_rotation[i].candidate);
        query.channel_id = m_dst_text;
        query.plugin = std::string(kPlugin);
        query.operation = kOperation;
        query.permission = "send";
        query.max_bots = static_cast<std::int64_t>(ready.size());
        query.require_permission = false;
        const auto allowed = co_await m_services.scheduler->filter_candidates(std::move(query));
        if (!allowed.ok()) {
            logger()->debug("filter_candidates non riuscito: {}", allowed.error().message);
            co_return ready.front();
        }
        // The answer serves only as a filter: walking ready keeps the rotation's order whatever
        // order the scheduler returned. Candidates are matched by identity key because the
        // returned ones are separate objects.
        for (const auto i : ready) {
            const auto key = key_of(m_rotation[i].candidate);
            for (const auto& candidate : *allowed)
                if (key_of(candidate) == key)
                    co_return i;
        }
        co_return std::nullopt;
    }

    // Waits for the next send slot. There is one m_next_send for the whole run, so the limit
    // applies to all identities together and adding bots does not raise it.
    mtproto::Task<void> rate_slot()
    {
        for (;;) {
            if (m_control->stop_requested())
                co_return;
            const auto now = m_services.clock->steady_now();
            if (now >= m_next_send) {
                // At 60 messages a minute the spacing is one second, at 20 it is three. It is
                // counted from now and not from the previous slot, so time spent idle or paused is
                // not made up with a burst. A new rate takes effect with the next slot reserved.
                const auto spacing = std::chrono::duration<double>(60.0 / m_control->rate());
                m_next_send = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(spacing);
                co_return;
            }
            const auto wait = std::min<std::chrono::steady_clock::duration>(m_next_send - now, kRateStep);
            co_await m_services.clock->sleep_for(wait);
        }
    }

    // ---- the copy ----

    mtproto::Task<void> copy_loop(std::int64_t first)
    {
        mtproto::IterQuery query;
        // min_id is exclusive in Telegram's history queries, hence the minus one: to include
        // message 101, the query asks for ids above 100.
        query.min_id = first - 1;
        query.oldest_first = true;
        auto cursor = m_services.main_client->iter_messages(m_main_src, query);
        bool going = true;
        while (going && !m_control->stop_requested()) {
            const std::optional<mtproto::Message> next = co_await cursor->next();
            if (!next)
                break;
            ++m_scanned;
            // Messages without copyable media advance the progress but not the stored cursor, so a
            // later run lists again any that follow the last media message. The test comes before
            // landed_copy_of, whose single lookup must not be spent on such a message.
            if (!has_copyable_media(*next)) {
                emit_progress(next->id);
            } else if (auto landed = landed_copy_of(*next)) {
                going = co_await keep_landed(*next, *landed);
            } else {
                going = co_await copy_one(*next);
                if (m_kept.size() >= kRegistrationBatch)
                    co_await register_kept(false);
            }
        }
    }

    /// Copies one media message; false when the run must end (a stop, the account refused).
    mtproto::Task<bool> copy_one(mtproto::Message listed)
    {
        const std::optional<std::size_t> picked = co_await pick();
        if (!picked)
            co_return false;
        std::size_t index = *picked;
        // The attempt number keeps rising across flood waits and changes of identity, so the
        // scheduler sees one sequence of attempts for the message.
        for (std::int64_t attempt = 1;; ++attempt) {
            const std::optional<std::string> failure = co_await attempt_copy(index, listed, attempt);
            if (!failure)
                co_return true;
            // An empty failure is a flood wait, already slept: the same identity goes again.
            if (!failure->empty()) {
                // A bot can be replaced, the main account cannot: its failure ends the run. The
                // stop request makes the other loops polling m_control finish too.
                if (!m_rotation[index].bot) {
                    ++m_result.errors;
                    m_result.failed = true;
                    m_result.error = *failure;
                    m_control->request_stop();
                    co_return false;
                }
                // The bot is removed and a spare started before picking, so the replacement can
                // already be chosen for this message.
                co_await drop_bot(index, *failure);
                co_await fill_slots();
                const std::optional<std::size_t> again = co_await pick();
                if (!again) {
                    say("[Backup Streaming] Nessuna identita' disponibile dopo errore bot: stop.");
                    m_control->request_stop();
                    co_return false;
                }
                index = *again;
                say(fmt::format("[Backup Streaming] Riprovo msg {} con {}.", listed.id, m_rotation[index].name));
            }
        }
    }

    /// One attempt: none on success, "" after a flood wait (slept), else the failure's text.
    mtproto::Task<std::optional<std::string>>
    attempt_copy(std::size_t index, const mtproto::Message& listed, std::int64_t attempt)
    {
        // A copy, because the scheduler calls below run across several suspensions and need the
        // same candidate from taking the lease to reporting the outcome.
        const sch::Candidate who = m_rotation[index].candidate;
        const json about = metadata(listed.id);
        std::optional<sch::LeaseHandle> lease = co_await m_leases.take(who, about, attempt);
        co_await rate_slot();
        Identity& identity = m_rotation[index];
        const std::string name = identity.name;
        // The outcome is collected in locals and handled after the try block, where awaiting is
        // allowed. An empty error means that the attempt went through, even if there was nothing
        // left to copy.
        std::string error;
        std::optional<int> flood;
        bool gone = false;
        std::optional<mtproto::Message> copy;
        std::optional<std::string> pending;
        try {
            std::optional<mtproto::Message> source;
            if (identity.bot) {
                // The listed message was read by the main account. A bot reads it again through
                // its own client, so that the media is referenced with its own access. A missing
                // entry, or a message that has lost its media since it was listed, counts as gone.
                const std::vector<mtproto::MessageId> ids{listed.id};
                auto read = co_await identity.client->get_messages(identity.src, ids);
                if (!read.empty() && read.front())
                    source = std::move(read.front());
            } else {
                source = listed;
            }
            if (source && has_copyable_media(*source)) {
                copy = co_await copy_message_by_reference(*identity.client, identity.dst, *source);
            } else {
                gone = true;
            }
            // Built while source and copy are both at hand, and serialised so that it can be
            // stored in the same call as the cursor. It stays empty without a target folder or an
            // index, and then only the cursor moves.
            if (copy && !m_folder.empty() && m_services.index)
                pending = backup_record(*source, *copy, m_request.dst_channel_id, m_folder).to_json().dump();
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted)
                throw;
            error = e.what();
        } catch (const std::exception& e) {
            flood = flood_seconds(e);
            error = e.what();
        }
        if (error.empty()) {
            // What is sent is never a send failure: a cursor that cannot be written stops the run instead,
            // with the copy registered, and the next run finds the copy in the destination.
            co_await move_cursor(listed.id, pending);
            Identity& done = m_rotation[index];
            // Compared with == on purpose: after a flood wait sends is already at the limit, so
            // the successful retry goes past it and the rest keeps counting from the flood instead
            // of starting again.
            if (++done.sends == kSendsBeforeRest)
                done.rest_since = m_services.clock->steady_now();
            co_await m_leases.success(who, about);
            co_await m_leases.release(lease, "done", "");
            // A vanished source message is a completed step: the cursor has moved past it, so
            // neither this run nor the next one tries it again.
            if (gone) {
                ++m_result.gone;
                emit_progress(listed.id);
                say(fmt::format("[{}] msg {}: {}", name, listed.id, kGoneText));
            } else {
                ++m_result.copied;
                emit_progress(listed.id);
                say(fmt::format("[{}] copiato msg {} ({} media, {}/{} msg stimati)",
                                name, listed.id, m_result.copied, m_scanned, m_total));
            }
            co_return std::nullopt;
        }
        co_await m_leases.release(lease, "error", error);
        if (flood) {
            flood_reset();
            co_await m_leases.failure(who, about, attempt, error, true);
            say(fmt::format("[{}] Flood wait {}s\u2026", name, *flood));
            Identity& resting = m_rotation[index];
            // Marks the identity as exhausted, so after this message pick() turns to others until
            // its rest is over. The rest starts before the sleep, which therefore counts towards
            // it.
            resting.sends = kSendsBeforeRest;
            resting.rest_since = m_services.clock->steady_now();
            // Messages are sent one at a time, so this wait holds up the whole backup and not just
            // this identity.
            co_await m_services.clock->sleep_for(std::chrono::seconds(*flood));
            co_return std::string();
        }
        co_await m_leases.failure(who, about, attempt, error, false);
        say(fmt::format("[{}] Errore msg_id {}: {}", name, listed.id, error));
        co_return error;
    }

    void emit_progress(std::int64_t id)
    {
        if (m_events.progress)
            m_events.progress(id, m_scanned, m_total, m_result.copied);
    }

    json metadata(std::int64_t message_id) const { return json{{"src_channel", m_src_text}, {"message_id", message_id}}; }

    // ---- registration ----

    struct Kept
    {
        // Id of the stored row that still owes this registration; 0 when the cursor write failed
        // and the record exists only in memory.
        std::int64_t pending_id = 0;
        CopyRecord record;
    };

    /// What a previous run copied and could not register.
    mtproto::Task<void> retry_pending()
    {
        if (!m_services.index)
            co_return;
        std::function<std::vector<storage::channel_monitor::PendingRegistration>()> read_owed = [this] {
            auto read = m_store.pending_registrations(m_src_text, m_dst_text);
            if (!read.ok())
                throw std::runtime_error(read.error().message);
            return *read;
        };
        const auto owed =
            co_await blocking<std::vector<storage::channel_monitor::PendingRegistration>>(std::move(read_owed));
        for (const auto& row : owed) {
            // With exceptions switched off, malformed text yields a discarded value instead of
            // throwing. A row that gives no record is passed over and stays in the store, since
            // only registered rows are dropped.
            const auto parsed = json::parse(row.record, nullptr, false);
            if (auto record = CopyRecord::from_json(parsed))
                m_kept.push_back({row.id, std::move(*record)});
        }
        if (!m_kept.empty()) {
            say(fmt::format("[File Manager] Riprovo la registrazione di {} copie di un backup precedente...", m_kept.size()));
            co_await register_kept(true);
        }
    }

    /// Registers what was kept; the rows that fail stay owed for the next run.
    mtproto::Task<void> register_kept(bool announce)
    {
        if (m_kept.empty() || !m_services.index)
            co_return;
        std::vector<Kept> batch;
        // The list is emptied before the work is awaited, so if the registration throws, the final
        // call from run() does not submit the same batch again. Stored rows remain owed in that
        // case.
        batch.swap(m_kept);
        if (announce)
            say(fmt::format("[File Manager] Registro {} copie...", batch.size()));
        const auto started = m_services.clock->steady_now();
        auto index = m_services.index;
        auto* store = &m_store;
        // The batch is captured by reference; this holds because the frame that owns it stays
        // suspended until the job has returned.
        std::function<RegistrationOutcome()> register_batch = [index, store, &batch] {
            std::vector<CopyRecord> records;
            for (const auto& kept : batch)
                records.push_back(kept.record);
            RegistrationOutcome out = index->register_copies(records);
            std::vector<std::int64_t> done;
            // done runs parallel to the batch: for three records with the flags true, false, true,
            // the first and third rows are dropped and the second stays for the next run. The size
            // check treats a shorter answer as not registered.
            for (std::size_t i = 0; i < batch.size(); ++i)
                if (i < out.done.size() && out.done[i])
                    done.push_back(batch[i].pending_id);
            if (auto dropped = store->drop_pending(done); !dropped.ok())
                logger()->warn("Registrazioni backup non rimosse dalla coda: {}", dropped.error().message);
            return out;
        };
        const RegistrationOutcome outcome = co_await blocking<RegistrationOutcome>(std::move(register_batch));
        m_result.registered += outcome.registered;
        m_result.errors += outcome.errors;
        const double seconds = std::chrono::duration<double>(m_services.clock->steady_now() - started).count();
        if (outcome.errors > 0)
            say(fmt::format("[File Manager] Registrati {}/{}, errori {}, cartelle {}, {:.1f}s",
                            outcome.registered, batch.size(), outcome.errors, outcome.touched.size(), seconds));
        else
            say(fmt::format("[File Manager] Registrati {}/{}, cartelle {}, {:.1f}s",
                            outcome.registered, batch.size(), outcome.touched.size(), seconds));
        logger()->info("Backup File Manager registrato records={} registered={} errors={} total_ms={} touched_folders={}",
                       batch.size(), outcome.registered, outcome.errors, static_cast<std::int64_t>(seconds * 1000),
                       outcome.touched.size());
    }

    /// The cursor past `id`, with the copy's registration owed when one was made. Retried; a write that
    /// still fails keeps the copy for this run's registration and stops the run, saying so.
    mtproto::Task<void> move_cursor(std::int64_t id, const std::optional<std::string>& pending)
    {
        std::string failure;
        for (int attempt = 1; attempt <= kCursorWriteAttempts; ++attempt) {
            // Cursor and owed registration go to the store in one call, whose result becomes the
            // pending id. The job captures its values by copy and is built anew for each attempt,
            // as it is moved away when run.
            std::function<Result<std::int64_t>()> save = [this, id, pending]() -> Result<std::int64_t> {
                if (m_services.fail_cursor_write && m_services.fail_cursor_write(id))
                    return Error(ErrorCode::io, "cursor write refused (test)");
                return m_store.save_cursor_owing(m_src_text, m_dst_text, id, pending);
            };
            const Result<std::int64_t> saved = co_await blocking<Result<std::int64_t>>(std::move(save));
            if (saved.ok()) {
                if (pending)
                    m_kept.push_back({*saved, *CopyRecord::from_json(json::parse(*pending))});
                co_return;
            }
            failure = saved.error().message;
            logger()->warn("Cursore backup non salvato per msg {} (tentativo {}/{}): {}",
                           id,
                           attempt,
                           kCursorWriteAttempts,
                           failure);
        }
        // No row was stored, so this in-memory entry is the only trace of the registration. run()
        // still submits it in its final register_kept.
        if (pending)
            m_kept.push_back({0, *CopyRecord::from_json(json::parse(*pending))});
        const std::string text = fmt::format("[Backup Streaming] Cursore non salvato dopo la copia di msg "
                                             "{}: {}. Backup interrotto: la prossima "
                                             "esecuzione riconosce la copia nella destinazione.",
                                             id,
                                             failure);
        say(text);
        // Recorded directly in the result instead of thrown, so the attempt that got here still
        // counts its copy and releases its lease before the loop sees the stop.
        m_result.failed = true;
        m_result.error = text;
        m_control->request_stop();
    }

    /// The source message whose copy the destination already holds: not sent again, the cursor moves past
    /// it and the copy is registered.
    mtproto::Task<bool> keep_landed(const mtproto::Message& listed, const mtproto::Message& landed)
    {
        say(fmt::format("[Resume] msg {} gi\u00e0 presente nella destinazione (dst msg {}): non lo reinvio.",
                        listed.id,
                        landed.id));
        std::optional<std::string> pending;
        if (!m_folder.empty() && m_services.index)
            pending = backup_record(listed, landed, m_request.dst_channel_id, m_folder).to_json().dump();
        co_await move_cursor(listed.id, pending);
        ++m_result.copied;
        emit_progress(listed.id);
        // move_cursor signals failure only by requesting a stop, so the control is asked whether
        // the loop may go on.
        co_return !m_control->stop_requested();
    }

    // ---- helpers ----

    template <class T> mtproto::Task<T> blocking(std::function<T()> job)
    {
        return run_blocking<T>(*m_services.runner, std::move(job));
    }

    mtproto::Client& main() { return *m_services.main_client; }

    // Messages for the user go to the log and, if a callback is set, to the caller as well. Text
    // passed here must not contain an unmasked token.
    void say(const std::string& line)
    {
        logger()->info("{}", line);
        if (m_events.log)
            m_events.log(line);
    }

    // Members are initialised in the order declared here, and the constructor depends on it:
    // m_store reads m_services, the texts read m_request, the titles copy the texts, and m_leases
    // takes m_dst_text. Moving one above what it reads would use an uninitialised value.
    BackupServices m_services;
    BackupRequest m_request;
    BackupEvents m_events;
    std::shared_ptr<BackupControl> m_control;
    storage::channel_monitor::ChannelMonitorStore m_store;
    std::string m_src_text, m_dst_text, m_src_title, m_dst_title, m_folder;
    mtproto::InputPeer m_main_src, m_main_dst;
    std::vector<Identity> m_rotation;
    std::vector<std::string> m_pending_tokens;
    std::atomic<int> m_target{0};
    SteadyTime m_next_send{};
    // m_scanned counts the messages listed in this run, including those without media; m_total is
    // the estimated id range.
    std::int64_t m_scanned = 0, m_total = 0;
    std::vector<Kept> m_kept;
    std::vector<std::pair<mtproto::Message, Fingerprint>> m_landed; // see read_landed_copies
    BackupResult m_result;
    CopyScheduler m_leases;
};

} // namespace

BackupControl::BackupControl(int rate)
    : m_rate(clamp_rate(rate))
{}

// Returns the new state. A failed exchange reloads old, so two simultaneous toggles are both
// applied and cancel out instead of one being lost.
bool BackupControl::toggle_pause()
{
    bool old = m_paused.load();
    while (!m_paused.compare_exchange_weak(old, !old)) {
    }
    return !old;
}

int BackupControl::set_rate(std::int64_t value)
{
    const int rate = clamp_rate(value);
    {
        std::lock_guard lock(m_mutex);
        m_rate = rate;
    }
    // Raised only after the new rate is stored. In the opposite order, the copy loop could consume
    // the flag and rebalance with the old rate, and the change would then not reach the number of
    // bots.
    m_rebalance.store(true);
    return rate;
}

int BackupControl::rate() const
{
    std::lock_guard lock(m_mutex);
    return m_rate;
}

// A plain function, not a coroutine: the run is built from its arguments at the call, and the
// returned task owns it. Without a control from the caller a private one is made, and its rate
// must be read before request is moved.
mtproto::Task<BackupResult> run_channel_backup(BackupServices services,
                                               BackupRequest request,
                                               BackupEvents events,
                                               std::shared_ptr<BackupControl> control)
{
    if (!control)
        control = std::make_shared<BackupControl>(request.msg_per_minute);
    auto run = std::make_shared<BackupRun>(std::move(services), std::move(request), std::move(events), std::move(control));
    return BackupRun::go(std::move(run));
}

// Only composes the path and creates nothing: a root of /srv/qv gives
// /srv/qv/plugin/server/backup_bots.
fs::path backup_sessions_dir(const fs::path& root_dir)
{
    return root_dir / "plugin" / "server" / "backup_bots";
}

} // namespace qv::channels::copy
