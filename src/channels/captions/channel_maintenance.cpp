/*
 * Runs two jobs on a Telegram channel as coroutines: bringing message captions in line with the
 * index, and deleting the messages of trashed records. Each first builds its job list from the
 * database, with blocking work handed to the runner, then takes the jobs one at a time. The index
 * follows Telegram: a caption is stored, or a row removed, only after Telegram has the new state
 * or is found to have it already. A failed job is counted and logged and the loop goes on. Both
 * rest after a fixed number of writes and report through the optional callbacks of the sink.
 */
#include "channels/captions/channel_maintenance.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <SQLiteCpp/Statement.h>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "channels/bulk/bulk_limits.h"
#include "mtproto/client.h"
#include "storage/index/caption_sync.h"
#include "storage/index/row_lookup.h"

namespace qv::channels::captions {

namespace {

namespace ix = storage::index;
namespace sq = storage::sqlite;

auto logger()
{
    return log::get("channels.captions");
}

// Only write attempts that count bring the rest nearer: successful edits in the sync, delete
// attempts in the cleaning.
constexpr int kWritesBeforeRest = 19;
// Cutting the rest into short steps lets it report progress and notice an interruption between two
// sleeps.
constexpr int kRestSteps = 350;
constexpr auto kRestStep = std::chrono::milliseconds(100);
constexpr std::size_t kLiveBatch = 100;

// Accepts digits only, from 1 to 2147483647, the largest signed 32-bit value. "-5", " 5", "0" and
// "2147483648" all give none. The empty check is needed because all_of is true for an empty
// string.
std::optional<mtproto::MessageId> parsed_message_id(const std::string& text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const auto value = parse_int_text(text);
    if (!value || *value <= 0 || *value > 2147483647)
        return std::nullopt;
    return static_cast<mtproto::MessageId>(*value);
}

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again and the loop ends. The text to look for must not be empty, since an empty
// string is found at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// An empty translation counts as none and the fallback is used. Placeholders the text does not
// contain are simply not filled, so a translation may leave some out.
std::string translated(const CaptionSyncOptions& options,
                       const std::string& key,
                       const std::string& fallback,
                       const std::string& message_id,
                       const std::string& file_name,
                       const std::string& error = {})
{
    const auto it = options.translations.find(key);
    std::string text = it == options.translations.end() || it->second.empty() ? fallback : it->second;
    text = replace_all(std::move(text), "{message_id}", message_id);
    text = replace_all(std::move(text), "{file_name}", file_name);
    return replace_all(std::move(text), "{error}", error);
}

/// After the edit (or with Telegram already right): files.caption of the job's row and its sync record.
void store_applied_caption(const file_manager::IndexRef& index,
                           const TelegramCaptionJob& job,
                           const std::string& caption)
{
    // Runs on the blocking runner and opens its own connection. Errors are thrown, because
    // sync_job's handler is what logs them.
    auto db = file_manager::get_db_connection(index.db_path, 45.0);
    if (!db.ok())
        throw std::runtime_error(db.error().message);
    // The caption in files and the sync record change in one transaction, so neither is committed
    // without the other.
    auto written = sq::write_transaction(*db.value(), [&](sq::Database& conn) {
        std::vector<std::int64_t> rowids =
            ix::find_file_rowids(conn, index.keys, job.encrypted_channel_id, job.encrypted_message_id);
        // The plain ids are tried only when the stored ids found no row, and the search stops at
        // the first channel spelling that finds one.
        for (const auto& variant : ix::channel_variants(job.channel_id)) {
            if (!rowids.empty())
                break;
            rowids = ix::find_file_rowids(conn, index.keys, variant, job.message_id);
        }
        SQLite::Statement update(conn, "UPDATE files SET caption = ? WHERE rowid = ?");
        for (const auto rowid : rowids) {
            update.reset();
            update.bind(1, caption);
            update.bind(2, rowid);
            update.exec();
        }
        ix::record_caption_clean(
            conn, job.encrypted_channel_id, job.encrypted_message_id, {caption, job.file_name, job.path});
        // A dirty mark may also exist under the plain ids. Only when those differ from the stored
        // ones is there another spelling to clear, and it is cleared for each variant of the
        // channel id.
        if (job.encrypted_channel_id != job.channel_id || job.encrypted_message_id != job.message_id) {
            for (const auto& variant : ix::channel_variants(job.channel_id))
                ix::clear_caption_file_dirty(conn, variant, job.message_id);
        }
    });
    if (!written.ok())
        throw std::runtime_error(written.error().message);
}

// Best effort: the job has already been reported as failed, so an error in opening the database or
// writing the note is dropped. With missing set, the error text is not used.
void record_failure(const file_manager::IndexRef& index,
                    const TelegramCaptionJob& job,
                    const std::string& error,
                    bool missing)
{
    auto db = file_manager::get_db_connection(index.db_path, 45.0);
    if (!db.ok())
        return;
    (void)sq::write_transaction(*db.value(), [&](sq::Database& conn) {
        if (missing)
            ix::record_caption_missing(conn, job.encrypted_channel_id, job.encrypted_message_id);
        else
            ix::record_caption_attempt_error(conn, job.encrypted_channel_id, job.encrypted_message_id, error);
    });
}

/// 35 s in 350 steps, reporting each; false when cut short by `interrupted`.
Awaitable<bool> rest(Clock& clock, const MaintenanceSink& sink, const std::function<bool()>& interrupted)
{
    for (int step = 0; step < kRestSteps; ++step) {
        // Checked before each sleep, so an interruption is noticed after about one step, 100 ms.
        // An empty function means the rest cannot be cut short.
        if (interrupted && interrupted())
            co_return false;
        // Gives a whole percentage, rounded down: the first step reports 0 (1/350), the 175th 50
        // and the last 100, the latter just before the final sleep.
        if (sink.pause)
            sink.pause(static_cast<int>((step + 1) / static_cast<double>(kRestSteps) * 100.0));
        co_await clock.sleep_for(kRestStep);
    }
    co_return true;
}

// What the blocking step hands back to the coroutine. A non-empty error means that built holds
// nothing to use.
struct SyncPlan
{
    CaptionBuildResult built;
    std::string error;
};

// Shared by all jobs of one sync. The references point to objects held by run_caption_sync's
// coroutine frame, so the state must not outlive it. The result is a separate copy, which the
// caller has to take back at the end.
struct SyncState
{
    const DeleteServices& services;
    const CaptionSyncOptions& options;
    const MaintenanceSink& sink;
    const std::vector<TelegramCaptionJob>& jobs;
    // A key that is absent means the message has not been read, which is different from a key
    // without a value. sync_job treats the two differently.
    std::map<std::string, std::optional<std::string>> live; // message id -> caption, none: missing
    CaptionSyncResult result;

    void log(const std::string& line) const
    {
        if (sink.log)
            sink.log(line);
    }

    // The caption argument fills {file_name}, a placeholder the fallback text does not have; a
    // translation may use it.
    std::string
    error_line(const TelegramCaptionJob& job, const std::string& caption, const std::string& error) const
    {
        return translated(options,
                          "sync_telegram_error",
                          "Errore Telegram per messaggio {message_id}: {error}",
                          job.message_id,
                          caption,
                          error);
    }
};

/// The live captions of the next batch of jobs on the same peer, in one request.
Awaitable<void> read_live_batch(SyncState& state, std::size_t from, mtproto::PeerRef peer)
{
    // Called when the job at from has no live entry yet. It reads ahead for the later jobs, so
    // most of them find their caption already there.
    const TelegramCaptionJob& job = state.jobs[from];
    std::vector<mtproto::MessageId> ids;
    // Jobs on another peer, with an invalid id or already read are passed over without ending the
    // scan. With 250 valid jobs on one peer and no read errors, requests go out at jobs 1, 101 and
    // 201, for 100, 100 and 50 messages.
    for (std::size_t k = from; k < state.jobs.size() && ids.size() < kLiveBatch; ++k) {
        const auto n = parsed_message_id(state.jobs[k].message_id);
        if (n && state.jobs[k].peer_kind == job.peer_kind && state.jobs[k].channel_id == job.channel_id &&
            !state.live.contains(state.jobs[k].message_id))
            ids.push_back(*n);
    }
    // A failed read leaves the map as it was. The current job then falls back on its stored
    // caption, and the next job without an entry tries a read again.
    try {
        const std::vector<std::optional<mtproto::Message>> found =
            co_await state.services.client->get_messages(peer, ids);
        // Answers are matched to ids by position. An id without a message at its position,
        // including one past the end of a shorter answer, is recorded as missing.
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const bool present = k < found.size() && found[k].has_value();
            state.live[std::to_string(ids[k])] =
                present ? std::optional<std::string>(found[k]->text.text) : std::nullopt;
        }
    } catch (const std::exception& e) {
        logger()->warn("Caption attuali non lette per {}: {}", job.channel_id, e.what());
    }
}

/// One job; true when an edit went out.
Awaitable<bool> sync_job(SyncState& state, std::size_t at)
{
    // Goes from id check to peer, live caption, wanted caption, edit and store. Each early return
    // adds to skipped or failed, and the others to edited or unchanged, so every job is counted
    // once.
    const TelegramCaptionJob& job = state.jobs[at];
    const auto index = state.services.index;
    const auto number = parsed_message_id(job.message_id);
    if (!number) {
        state.log(fmt::format("[Sync] message_id non valido: '{}', salto", job.encrypted_message_id));
        ++state.result.skipped;
        co_return false;
    }
    // The true argument says that the main account acts, not a bot, so jobs in Saved Messages are
    // allowed.
    const auto peer_of = caption_peer_for_job(job, true);
    if (!peer_of.ok()) {
        state.log(state.error_line(job, job.file_name, peer_of.error().message));
        ++state.result.failed;
        co_return false;
    }
    const mtproto::PeerRef peer = peer_of->saved_messages
                                      ? mtproto::PeerRef(mtproto::Self{})
                                      : mtproto::PeerRef(mtproto::PeerId(peer_of->channel));
    if (!state.live.contains(job.message_id))
        co_await read_live_batch(state, at, peer);
    const auto seen = state.live.find(job.message_id);
    // Fails only when the read succeeded and the message was not in it. A job without an entry
    // goes on with its stored caption.
    if (seen != state.live.end() && !seen->second) {
        state.log(state.error_line(job, job.file_name, "messaggio Telegram non trovato"));
        // The task captures copies of the index reference and the job, since it runs on the runner
        // and not in this coroutine.
        std::function<void()> missing = [index, job]() {
            record_failure(index, job, {}, true);
        };
        co_await state.services.runner->run(missing);
        ++state.result.failed;
        co_return false;
    }
    const std::string live_caption =
        seen != state.live.end() ? seen->second.value_or("") : job.current_caption;
    // The builder gets the live and the stored caption as separate inputs. When it refuses,
    // nothing is sent and the index keeps its caption.
    storage::CaptionBuild args;
    args.telegram_caption = live_caption;
    args.db_caption = job.current_caption;
    args.file_name = job.file_name;
    args.path = job.path;
    args.part_index = job.part_index;
    args.part_total = job.part_total;
    const auto desired = build_quiverly_caption(args);
    if (!desired.ok()) {
        state.log(fmt::format("[Sync] {}: caption non costruita: {}", job.title(), desired.error().message));
        ++state.result.failed;
        co_return false;
    }
    const std::string caption = desired.value();
    // Compared without outer whitespace, so a difference there alone costs no edit and does not
    // bring the next rest nearer.
    const bool edit_needed = text::trimmed_unicode(live_caption) != text::trimmed_unicode(caption);
    if (edit_needed) {
        // The handler only notes the error text, because C++ does not allow co_await inside a
        // catch block. Recording the failure has to be awaited, so it happens after the block.
        std::string failure;
        try {
            mtproto::EditOptions edit;
            edit.text = mtproto::FormattedText{caption, {}};
            (void)co_await state.services.client->edit_message(peer, *number, std::move(edit));
        } catch (const std::exception& e) {
            failure = bulk::exc_label(&e);
        }
        if (!failure.empty()) {
            state.log(state.error_line(job, caption, failure));
            logger()->error("Errore edit_message su Telegram per message_id {}: {}", job.message_id, failure);
            std::function<void()> failed = [index, job, failure]() {
                record_failure(index, job, failure, false);
            };
            co_await state.services.runner->run(failed);
            ++state.result.failed;
            co_return false;
        }
        ++state.result.edited;
        state.log(translated(state.options,
                             "sync_telegram_success",
                             "Telegram: Messaggio {message_id} aggiornato con caption '{file_name}'.",
                             job.message_id,
                             caption));
    } else {
        ++state.result.unchanged;
    }
    // Telegram carries the caption now: the index and the sync state follow.
    std::function<void()> store = [index, job, caption]() {
        store_applied_caption(index, job, caption);
    };
    // A database error here is logged and does not alter the counters, which describe what
    // happened on Telegram: an edited message stays counted as edited.
    try {
        co_await state.services.runner->run(store);
        state.log(translated(state.options,
                             "sync_db_update",
                             "DB: File {message_id}: caption aggiornata a '{file_name}'.",
                             job.message_id,
                             caption));
    } catch (const std::exception& e) {
        logger()->error("Errore update DB per message_id {}: {}", job.message_id, e.what());
    }
    // Tells the caller whether to count this job towards the next rest; a job that was only
    // compared is not counted.
    co_return edit_needed;
}

/// One trashed record; true when its id was valid and the delete was tried.
Awaitable<bool> clean_job(const DeleteServices& services,
                          mtproto::InputPeer peer,
                          TelegramDeleteJob job,
                          int position,
                          ChannelCleanResult& result,
                          const MaintenanceSink& sink)
{
    // Deletes the message first and the row second, so a record whose message could not be deleted
    // stays in the index and can be tried again.
    const auto log_line = [&sink](const std::string& line) {
        if (sink.log)
            sink.log(line);
    };
    const auto number = parsed_message_id(job.message_id);
    if (!number) {
        log_line(fmt::format("[CleanWorker] message_id non valido: '{}', salto", job.encrypted_message_id));
        ++result.skipped;
        co_return false;
    }
    log_line(fmt::format("[CleanWorker] ({}/{}) Cancello msg {}…", position, result.total, *number));
    // True once the message is known to be absent from Telegram, whether deleted now or earlier.
    // Only then may the row be removed.
    bool gone = false;
    try {
        // Sends one id per request, so the count in the answer speaks for this message alone.
        std::vector<std::int64_t> one{*number};
        const std::optional<mtproto::Affected> answer =
            co_await delete_channel_messages_mtproto(*services.client, peer, one);
        log_line(fmt::format("[CleanWorker] API response: pts_count={}", answer ? answer->count : 0));
        gone = true;
        // A count of 0 means there was nothing left to delete. The row is still removed below, so
        // such a job can add to both already_missing and deleted.
        if (answer && answer->count == 0)
            ++result.already_missing;
    } catch (const std::exception& e) {
        if (bulk::delete_already_missing_error(e)) {
            gone = true;
            ++result.already_missing;
            log_line(
                fmt::format("[CleanWorker] Gia' assente su Telegram {}; rimuovo il record dal DB.", *number));
        } else {
            log_line(fmt::format("[CleanWorker] ERRORE cancellando {}: {}", *number, bulk::exc_label(&e)));
            logger()->error("Cancellazione di {} non riuscita: il record resta nel cestino", *number);
        }
    }
    // Returns true despite the failure, because the request was made and has to count towards the
    // rest.
    if (!gone) {
        ++result.failed;
        co_return true;
    }
    const auto index = services.index;
    const std::vector<TelegramDeleteJob> these{job};
    std::function<bool()> remove = [index, these]() {
        return remove_trashed_rows(index, these);
    };
    // If the row cannot be removed the job counts as failed, even though its message is gone from
    // Telegram.
    if (co_await run_blocking<bool>(*services.runner, remove)) {
        ++result.deleted;
    } else {
        ++result.failed;
        logger()->error("Errore DELETE DB per msg {}", *number);
    }
    co_return true;
}

} // namespace

// The shared pointers are taken by value, so the coroutine frame keeps their objects alive across
// each suspension. The services pointer must not be null, as it is dereferenced at once.
Awaitable<CaptionSyncResult> run_caption_sync(std::shared_ptr<const DeleteServices> shared_services,
                                              std::string channel_id,
                                              std::shared_ptr<const CaptionSyncOptions> shared_options,
                                              std::shared_ptr<const MaintenanceSink> shared_sink)
{
    const DeleteServices& services = *shared_services;
    // Empty defaults for null pointers. They are locals of the frame, so the references bound to
    // them stay valid until the coroutine ends.
    const CaptionSyncOptions no_options;
    const MaintenanceSink no_sink;
    const CaptionSyncOptions& options = shared_options ? *shared_options : no_options;
    const MaintenanceSink& sink = shared_sink ? *shared_sink : no_sink;
    const auto log_line = [&sink](const std::string& line) {
        if (sink.log)
            sink.log(line);
    };
    CaptionSyncResult result;
    // Stays empty when the account cannot be read. The sync continues, but records stored under
    // the user's own id are then not recognised by it as Saved Messages.
    std::string self_id;
    try {
        const mtproto::User me = co_await services.client->get_me();
        self_id = std::to_string(me.id);
    } catch (const std::exception& e) {
        logger()->debug("Account non letto per le caption: {}", e.what());
    }
    const auto index = services.index;
    const std::string channel = channel_id;
    // Loads the records and builds the jobs in one go on the runner, working on copies of its
    // inputs. With default options it takes the active rows of the channel, not just the caption
    // queue.
    std::function<SyncPlan()> plan = [index, channel, self_id]() {
        SyncPlan out;
        auto records = load_caption_candidate_records(index, {channel});
        if (!records.ok()) {
            out.error = records.error().message;
            return out;
        }
        auto db = file_manager::get_db_connection(index.db_path, 45.0);
        if (!db.ok()) {
            out.error = db.error().message;
            return out;
        }
        JobOptions job_options;
        job_options.self_user_id = self_id;
        out.built = build_caption_jobs(*db.value(), {channel}, records.value(), job_options);
        return out;
    };
    const SyncPlan planned = co_await run_blocking<SyncPlan>(*services.runner, plan);
    // A failed plan counts as one failure while total stays 0, which sets it apart from a channel
    // with no jobs.
    if (!planned.error.empty()) {
        log_line("SyncWorker.run() ha incontrato un errore: " + planned.error);
        ++result.failed;
        co_return result;
    }
    const std::vector<TelegramCaptionJob>& jobs = planned.built.jobs;
    result.skipped_trash = planned.built.skipped_trash;
    result.skipped_unreliable = planned.built.skipped_unreliable;
    result.total = static_cast<int>(jobs.size());
    if (jobs.empty()) {
        log_line("Nessun record trovato per il canale " + channel_id + ".");
        co_return result;
    }
    // Copies the result, so total and the skipped counts must be set before this point. From here
    // sync_job counts in state.result, and the assignment after the loop brings those counts back.
    SyncState state{services, options, sink, jobs, {}, result};
    int successes = 0;
    for (int i = 1; i <= result.total; ++i) {
        const bool edited = co_await sync_job(state, static_cast<std::size_t>(i - 1));
        if (sink.progress)
            sink.progress(i, result.total);
        // The short circuit raises successes only for real edits. With 40 edits the rest comes
        // after the 19th and the 38th, however many unchanged jobs lie between.
        if (edited && ++successes % kWritesBeforeRest == 0) {
            log_line("Pausa per rispettare il limite di richieste...");
            // An empty function, so this rest runs its full length.
            const std::function<bool()> never;
            (void)co_await rest(*services.clock, sink, never);
        }
    }
    result = state.result;
    co_return result;
}

// Takes the records from the caller or loads them, turns them into delete jobs, finds the
// channel's peer and cleans job by job. The control may be null, in which case the run cannot be
// paused or stopped.
Awaitable<ChannelCleanResult> run_channel_clean(std::shared_ptr<const DeleteServices> shared_services,
                                                std::string channel_id,
                                                std::optional<std::vector<DecryptedFileRecord>> records,
                                                std::shared_ptr<DeleteControl> control,
                                                std::shared_ptr<const MaintenanceSink> shared_sink)
{
    const DeleteServices& services = *shared_services;
    const MaintenanceSink no_sink;
    const MaintenanceSink& sink = shared_sink ? *shared_sink : no_sink;
    const auto log_line = [&sink](const std::string& line) {
        if (sink.log)
            sink.log(line);
    };
    ChannelCleanResult result;
    log_line("[CleanWorker] Avvio pulizia canale " + channel_id);
    const std::string bare = ix::bare_cid(text::trimmed_unicode(channel_id));
    const auto index = services.index;
    // Loads only when no records were passed. A list that was passed but is empty counts as given
    // and leads to no jobs.
    if (!records) {
        const std::string channel = channel_id;
        // Throws to turn a failed result into an exception, so the handler around the await covers
        // it along with other load errors.
        std::function<std::vector<DecryptedFileRecord>()> load = [index, channel]() {
            auto loaded = load_channel_file_records(index, {channel});
            if (!loaded.ok())
                throw std::runtime_error(loaded.error().message);
            return std::move(loaded).value();
        };
        try {
            records = co_await run_blocking<std::vector<DecryptedFileRecord>>(*services.runner, load);
        } catch (const std::exception& e) {
            log_line(std::string("[CleanWorker] ERRORE lettura DB: ") + e.what());
            ++result.failed;
            co_return result;
        }
    }
    // Copies only the fields that choosing the jobs needs. The status goes along because the rows
    // loaded above have any status.
    std::vector<DeleteRecord> trash;
    for (const auto& r : *records)
        trash.push_back(DeleteRecord{r.encrypted_message_id,
                                     r.encrypted_channel_id,
                                     r.message_id,
                                     r.channel_id,
                                     r.status,
                                     r.file_name,
                                     r.date});
    const std::vector<TelegramDeleteJob> jobs = build_delete_jobs({bare}, trash);
    if (jobs.empty()) {
        log_line("[CleanWorker] Nessun file da cancellare in " + channel_id);
        co_return result;
    }
    // A fallback from the bare id with access hash 0, used when the lookup below fails. That
    // failure is only logged and the deletes are still tried with this peer.
    mtproto::InputPeer peer{mtproto::PeerKind::channel, parse_int_text(bare).value_or(0), 0};
    try {
        const mtproto::PeerRef marked(mtproto::PeerId(ix::mtproto_cid(bare)));
        peer = co_await services.client->get_input_peer(marked);
        log_line(fmt::format("[CleanWorker] get_entity OK: channel {} (access_hash {})",
                             peer.id,
                             peer.access_hash != 0 ? "presente" : "assente"));
    } catch (const std::exception& e) {
        log_line(std::string("[CleanWorker] ERRORE get_entity: ") + e.what());
    }
    result.total = static_cast<int>(jobs.size());
    // Either flag ends a rest early, so the loop comes back to its own checks. The lambda holds
    // its own share of the control, and without a control it is always false.
    const std::function<bool()> interrupted = [control] {
        return control && (control->stop.load() || control->paused.load());
    };
    // Two different measures: valid counts the attempts and sets the rhythm of the rests,
    // last_reached is the position of the latest one. With five jobs and a bad id in the third,
    // they end at 4 and 5.
    int valid = 0;
    int last_reached = 0;
    for (int i = 1; i <= result.total && !result.stopped; ++i) {
        // Looked at between jobs, so a delete already under way finishes together with its row
        // removal.
        if (control && control->stop.load()) {
            log_line(fmt::format("[CleanWorker] Interrotto a {}/{}", i - 1, result.total));
            result.stopped = true;
        } else {
            // Waits in 200 ms naps until the pause is lifted or a stop is set.
            while (control && control->paused.load() && !control->stop.load())
                co_await services.clock->sleep_for(std::chrono::milliseconds(200));
            const TelegramDeleteJob job = jobs[static_cast<std::size_t>(i - 1)];
            const bool reached = co_await clean_job(services, peer, job, i, result, sink);
            if (reached) {
                ++valid;
                last_reached = i;
            }
            // Reports a percentage out of 100, unlike the sync, which passes the position and the
            // total: job 1 of 3 gives 33.
            if (sink.progress)
                sink.progress(static_cast<int>(static_cast<double>(i) / result.total * 100.0), 100);
            // The last condition leaves out the rest after the final job, when no further request
            // follows.
            if (reached && valid % kWritesBeforeRest == 0 && i < result.total)
                (void)co_await rest(*services.clock, sink, interrupted);
        }
    }
    log_line(fmt::format("[CleanWorker] Pulizia completata ({}/{})", last_reached, result.total));
    co_return result;
}

} // namespace qv::channels::captions
