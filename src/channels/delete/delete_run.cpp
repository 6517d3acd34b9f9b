#include "channels/delete/delete_run.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <stdexcept>

#include <SQLiteCpp/Statement.h>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "mtproto/client.h"
#include "mtproto/errors.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/index/row_lookup.h"
#include "storage/sqlite/connection.h"

namespace qv::channels {

namespace {

auto logger()
{
    return log::get("channels.delete");
}

constexpr std::size_t kKeptErrors = 40;
constexpr const char* kMainActor = "account principale";

bool all_digits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::int64_t numeric_or_zero(const std::string& text)
{
    const auto value = parse_int_text(text);
    return value && text.find('.') == std::string::npos ? *value : 0;
}

std::optional<std::int64_t> message_number(const std::string& text)
{
    if (!all_digits(std::string(text)))
        return std::nullopt;
    return parse_int_text(text);
}

std::string text_of(const SQLite::Column& column)
{
    return column.isNull() ? std::string() : column.getString();
}

std::string job_label(const TelegramDeleteJob& job)
{
    return job.file_name.empty() ? job.message_id : job.file_name;
}

/// The trashed rows of a job: by its stored identifiers, else by its plain ones (bare or "-100" channel).
std::vector<std::int64_t> trashed_rowids(storage::sqlite::Database& db,
                                         const storage::index::IdentifierKeys& keys,
                                         const TelegramDeleteJob& job)
{
    std::vector<std::int64_t> out;
    SQLite::Statement exact(db,
                            "SELECT rowid FROM files WHERE channel_id = ? AND message_id = ? AND status = 'deleted'");
    exact.bind(1, job.encrypted_channel_id);
    exact.bind(2, job.encrypted_message_id);
    while (exact.executeStep())
        out.push_back(exact.getColumn(0).getInt64());
    if (!out.empty())
        return out;
    SQLite::Statement status(db, "SELECT 1 FROM files WHERE rowid = ? AND status = 'deleted'");
    const std::string bare = storage::bare_channel_id(job.channel_id);
    for (const auto& channel : {bare, "-100" + bare}) {
        for (const auto rowid : storage::index::find_file_rowids(db, keys, channel, job.message_id)) {
            status.reset();
            status.bind(1, rowid);
            if (status.executeStep() && std::find(out.begin(), out.end(), rowid) == out.end())
                out.push_back(rowid);
        }
    }
    return out;
}

} // namespace

bool remove_trashed_rows(const file_manager::IndexRef& index, const std::vector<TelegramDeleteJob>& jobs)
{
    auto db = file_manager::get_db_connection(index.db_path, 45.0);
    if (!db.ok())
        return false;
    auto written = storage::sqlite::write_transaction(*db.value(), [&](storage::sqlite::Database& conn) {
        SQLite::Statement drop(conn, "DELETE FROM files WHERE rowid = ? AND status = 'deleted'");
        for (const auto& job : jobs)
            for (const auto rowid : trashed_rowids(conn, index.keys, job)) {
                drop.reset();
                drop.bind(1, rowid);
                drop.exec();
            }
    });
    return written.ok();
}

Result<std::vector<DeleteRecord>> load_delete_records(const file_manager::IndexRef& index)
{
    QV_TRY(auto db, file_manager::get_db_connection(index.db_path));
    std::vector<DeleteRecord> out;
    try {
        SQLite::Statement q(*db, "SELECT message_id, channel_id, status, file_name, date FROM files ORDER BY rowid");
        while (q.executeStep()) {
            DeleteRecord r;
            r.encrypted_message_id = text_of(q.getColumn(0));
            r.encrypted_channel_id = text_of(q.getColumn(1));
            r.message_id = storage::index::plain_identifier(index.keys, r.encrypted_message_id);
            r.channel_id = storage::bare_channel_id(storage::index::plain_identifier(index.keys, r.encrypted_channel_id));
            r.status = text_of(q.getColumn(2));
            r.file_name = text_of(q.getColumn(3));
            r.date = text_of(q.getColumn(4));
            out.push_back(std::move(r));
        }
    } catch (const std::exception& e) {
        return Error(ErrorCode::io, e.what());
    }
    return out;
}

std::vector<TelegramDeleteJob> build_delete_jobs(const std::vector<std::string>& selected_channels,
                                                 const std::vector<DeleteRecord>& records)
{
    std::set<std::string> selected;
    for (const auto& channel : selected_channels) {
        const auto bare = storage::bare_channel_id(channel);
        if (!bare.empty())
            selected.insert(bare);
    }
    std::vector<TelegramDeleteJob> jobs;
    for (const auto& r : records) {
        const std::string bare = storage::bare_channel_id(r.channel_id);
        const std::string message(text::trim_ascii(r.message_id));
        if (!selected.count(bare) || text::to_lower_ascii(r.status) != "deleted" || message.empty())
            continue;
        jobs.push_back({r.encrypted_message_id.empty() ? r.message_id : r.encrypted_message_id,
                        r.encrypted_channel_id.empty() ? r.channel_id : r.encrypted_channel_id,
                        message,
                        bare,
                        r.file_name,
                        r.date});
    }
    std::stable_sort(jobs.begin(), jobs.end(), [](const TelegramDeleteJob& a, const TelegramDeleteJob& b) {
        if (a.channel_id != b.channel_id)
            return a.channel_id < b.channel_id;
        const auto na = numeric_or_zero(a.message_id), nb = numeric_or_zero(b.message_id);
        if (na != nb)
            return na < nb;
        return a.file_name < b.file_name;
    });
    return jobs;
}

std::string unreachable_channel_text(const std::string& channel_id, const std::string& last_error)
{
    std::string text = "Non posso cancellare dal canale Telegram " + channel_id +
                       ": l'account principale non riesce ad accedere al canale e non risulta disponibile un bot "
                       "con permessi di cancellazione.";
    if (!last_error.empty())
        text += " Ultimo errore: " + last_error;
    return text;
}

std::vector<mtproto::PeerRef> delete_peer_candidates(const std::string& channel_id)
{
    std::vector<mtproto::PeerRef> out;
    const auto add = [&](mtproto::PeerRef ref) {
        if (std::none_of(out.begin(), out.end(), [&](const mtproto::PeerRef& had) { return had.v == ref.v; }))
            out.push_back(std::move(ref));
    };
    const std::string bare = storage::bare_channel_id(channel_id);
    if (!channel_id.empty())
        add(mtproto::PeerRef(channel_id));
    if (!bare.empty())
        add(mtproto::PeerRef(bare));
    if (all_digits(bare)) {
        add(mtproto::PeerRef("-100" + bare));
        if (const auto n = parse_int_text("-100" + bare))
            add(mtproto::PeerRef(static_cast<mtproto::PeerId>(*n)));
    }
    return out;
}

Awaitable<mtproto::InputPeer> resolve_delete_peer(mtproto::Client& client, std::string channel_id)
{
    const auto candidates = delete_peer_candidates(channel_id);
    std::string last;
    for (int round = 0; round < 2; ++round) {
        for (const auto& candidate : candidates) {
            std::optional<mtproto::InputPeer> found;
            try {
                found = co_await client.get_input_peer(candidate);
            } catch (const std::exception& e) {
                last = bulk::exc_label(&e);
            }
            if (found)
                co_return *found;
        }
        if (round == 0) {
            try {
                (void)co_await client.get_dialogs(0);
            } catch (const std::exception& e) {
                last = bulk::exc_label(&e);
            }
        }
    }
    const std::string bare = storage::bare_channel_id(channel_id);
    std::vector<mtproto::Dialog> dialogs;
    try {
        dialogs = co_await client.get_dialogs(0);
    } catch (const std::exception& e) {
        last = bulk::exc_label(&e);
    }
    for (const auto& dialog : dialogs) {
        const auto peer = mtproto::input_peer(dialog.entity);
        if (std::to_string(peer.id) == bare)
            co_return peer;
    }
    throw std::runtime_error(unreachable_channel_text(channel_id, last));
}

Awaitable<std::optional<mtproto::Affected>>
delete_channel_messages_mtproto(mtproto::Client& client, mtproto::InputPeer peer, std::vector<std::int64_t> ids)
{
    std::vector<mtproto::MessageId> valid;
    for (const auto id : ids)
        if (id > 0 && id <= INT32_MAX)
            valid.push_back(static_cast<mtproto::MessageId>(id));
    if (valid.empty())
        co_return std::nullopt;
    if (peer.kind != mtproto::PeerKind::channel)
        throw std::runtime_error(
            fmt::format("channels.deleteMessages richiede un canale o megagruppo Telegram; peer risolto non valido: "
                        "InputPeer(kind={}, id={})",
                        static_cast<int>(peer.kind),
                        peer.id));
    const mtproto::PeerRef target(peer);
    const mtproto::Affected affected = co_await client.delete_messages(target, valid, true);
    co_return affected;
}

DeleteRun::DeleteRun(DeleteServices services,
                     std::vector<TelegramDeleteJob> jobs,
                     std::shared_ptr<DeleteControl> control,
                     DeleteSink sink)
    : m_services(std::move(services))
    , m_jobs(std::move(jobs))
    , m_control(control ? std::move(control) : std::make_shared<DeleteControl>())
    , m_sink(std::move(sink))
{
    const auto ctl = m_control;
    m_hooks.stopped = [ctl] { return ctl->stop.load(); };
    m_hooks.paused = [ctl] { return ctl->paused.load(); };
    m_hooks.log = [this](const std::string& line) { log(line); };
    m_hooks.pause_progress = [this](int percent, const std::string& text) {
        if (m_sink.pause)
            m_sink.pause(percent, text);
    };
}

void DeleteRun::log(const std::string& line)
{
    if (line.empty())
        return;
    logger()->info("{}", line);
    if (m_sink.log)
        m_sink.log(line);
}

void DeleteRun::record_error(const std::string& line)
{
    const std::string text(text::trim_ascii(line));
    if (text.empty())
        return;
    m_result.errors.push_back(text);
    if (m_result.errors.size() > kKeptErrors)
        m_result.errors.erase(m_result.errors.begin());
    logger()->warn("{}", text);
    if (m_sink.log)
        m_sink.log(text);
}

void DeleteRun::mark_progress(const std::vector<TelegramDeleteJob>& jobs)
{
    int added = 0;
    for (const auto& job : jobs)
        if (m_seen.emplace(storage::bare_channel_id(job.channel_id), job.message_id).second)
            ++added;
    if (added == 0)
        return;
    m_done = std::min(m_result.total, m_done + added);
    if (m_sink.progress)
        m_sink.progress(m_done, m_result.total);
}

Awaitable<void> DeleteRun::recover_leases()
{
    if (!m_services.scheduler)
        co_return;
    std::set<std::string> channels;
    for (const auto& job : m_jobs)
        channels.insert(storage::bare_channel_id(job.channel_id));
    std::int64_t recovered = 0;
    for (const auto& channel : channels) {
        identities::scheduler::LeaseScope scope{"telegram_delete", "delete_messages", channel};
        const std::string status = "expired";
        const std::string reason = "delete_worker_start";
        auto done = co_await m_services.scheduler->recover_active_leases(scope, status, reason);
        if (done.ok())
            recovered += done->recovered_leases;
        else
            logger()->debug("Pulizia lease runtime delete fallita: {}", done.error().message);
    }
    if (recovered > 0)
        log(fmt::format("[delete] Recuperate {} operazioni delete rimaste appese.", recovered));
    auto cleaned = co_await m_services.scheduler->cleanup_expired();
    if (!cleaned.ok())
        logger()->debug("Pulizia lease runtime delete fallita: {}", cleaned.error().message);
}

Awaitable<DeleteRunResult> DeleteRun::run()
{
    m_result = DeleteRunResult{};
    m_result.total = static_cast<int>(m_jobs.size());
    if (!m_services.client || !m_services.runner || !m_services.clock) {
        m_result.status = "failed";
        m_result.error = "Client Telegram non disponibile.";
        co_return m_result;
    }
    if (m_result.total > 0 && m_sink.progress)
        m_sink.progress(0, m_result.total);
    co_await recover_leases();
    if (stopped()) {
        log("[delete] Preparazione interrotta prima della cancellazione.");
        m_result.status = "stopped";
        co_return m_result;
    }
    std::map<std::string, std::vector<TelegramDeleteJob>> by_channel;
    for (const auto& job : m_jobs)
        by_channel[storage::bare_channel_id(job.channel_id)].push_back(job);
    if (!m_jobs.empty())
        log(fmt::format("[delete] Coda pronta: {} messaggi marcati deleted, {} canali.", m_jobs.size(), by_channel.size()));
    for (const auto& entry : by_channel) {
        if (stopped())
            break;
        co_await run_channel(entry.first, entry.second);
    }
    m_result.status = stopped() ? "stopped" : "done";
    co_return m_result;
}

Awaitable<void> DeleteRun::run_channel(std::string channel, std::vector<TelegramDeleteJob> jobs)
{
    const int batch = std::max(1, m_services.settings.delete_batch_size);
    log(fmt::format("[delete] Canale {}: {} messaggi in modalita' client principale/sequenziale, batch MTProto max {}. "
                    "I bot non vengono usati per cancellare messaggi canale.",
                    channel,
                    jobs.size(),
                    batch));
    if (!m_limiters.count(channel))
        m_limiters[channel] = std::make_unique<bulk::RollingWindowWriteLimiter>(
            m_services.settings.write_limit,
            m_services.settings.write_window_seconds,
            "delete account principale canale " + channel,
            *m_services.clock);
    for (const auto& part : bulk::chunks(jobs, batch)) {
        if (stopped())
            break;
        if (part.size() == 1)
            co_await delete_one(channel, part.front());
        else
            co_await delete_batch(channel, part);
    }
}

Awaitable<void> DeleteRun::delete_batch(std::string channel, std::vector<TelegramDeleteJob> jobs)
{
    if (stopped())
        co_return;
    std::string failure;
    try {
        m_result.deleted += co_await attempt(channel, jobs, false);
    } catch (const std::exception& e) {
        failure = bulk::exc_label(&e);
    }
    if (failure.empty())
        co_return;
    log(fmt::format("[delete] Batch MTProto da {} messaggi fallito su canale {}: {}. Scendo ai singoli per isolare "
                    "l'errore.",
                    jobs.size(),
                    channel,
                    failure));
    if (failure.find("stop richiesto") != std::string::npos)
        co_return;
    for (const auto& job : jobs) {
        if (stopped())
            break;
        if (message_number(job.message_id))
            co_await delete_one(channel, job);
    }
}

Awaitable<void> DeleteRun::delete_one(std::string channel, TelegramDeleteJob job)
{
    if (stopped())
        co_return;
    std::string failure;
    std::vector<TelegramDeleteJob> alone;
    alone.push_back(job);
    try {
        m_result.deleted += co_await attempt(channel, alone, true);
    } catch (const std::exception& e) {
        failure = bulk::exc_label(&e);
    }
    if (failure.empty())
        co_return;
    ++m_result.failed;
    record_error(fmt::format("[delete] ERRORE messaggio canale {} {}: {}", channel, job.message_id, failure));
    mark_progress(alone);
}

Awaitable<int> DeleteRun::attempt(std::string channel, std::vector<TelegramDeleteJob> jobs, bool single)
{
    // Ids that are no whole numbers are counted and reported once, whatever retries follow.
    std::vector<TelegramDeleteJob> valid;
    for (const auto& job : jobs) {
        if (message_number(job.message_id)) {
            valid.push_back(job);
        } else if (m_invalid_reported.emplace(channel, job.message_id).second) {
            ++m_result.failed;
            record_error(fmt::format("[delete] message_id non valido: '{}', salto", job.message_id));
            mark_progress(std::vector<TelegramDeleteJob>{job});
        }
    }
    if (valid.empty())
        co_return 0;
    while (!stopped()) {
        int flood = 0;
        std::exception_ptr failure;
        try {
            const int removed = co_await try_delete(channel, valid, single);
            co_return removed;
        } catch (const std::exception& e) {
            flood = bulk::flood_wait_seconds(e);
            failure = std::current_exception();
        }
        if (flood <= 0)
            std::rethrow_exception(failure);
        log(fmt::format("[delete] FloodWait account principale: attendo {}s.", flood));
        const std::string label = "FloodWait account principale delete";
        const bool waited = co_await bulk::wait_with_pause_progress(*m_services.clock, flood + 7.0, label, m_hooks);
        if (!waited)
            break;
    }
    co_return 0;
}

Awaitable<int> DeleteRun::try_delete(std::string channel, std::vector<TelegramDeleteJob> jobs, bool single)
{
    const bool going = co_await bulk::wait_while_paused(*m_services.clock, m_hooks);
    if (!going)
        throw std::runtime_error("stop richiesto");
    const mtproto::InputPeer peer = co_await peer_for(channel);
    auto& limiter = *m_limiters.at(channel);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const bool slot = co_await limiter.wait_for_slot(m_hooks);
        if (!slot)
            throw std::runtime_error("stop richiesto");
    }
    // A row restored from the trash while the run waited stays, and so does its message.
    const std::vector<TelegramDeleteJob> trashed = co_await still_trashed(jobs);
    if (trashed.empty())
        co_return 0;
    std::vector<std::int64_t> ids;
    for (const auto& job : trashed)
        ids.push_back(*message_number(job.message_id));
    const auto started = m_services.clock->steady_now();
    std::optional<mtproto::Affected> answer;
    std::exception_ptr failure;
    bool missing = false;
    try {
        answer = co_await delete_channel_messages_mtproto(*m_services.client, peer, ids);
    } catch (const std::exception& e) {
        missing = trashed.size() == 1 && bulk::delete_already_missing_error(e);
        failure = std::current_exception();
    }
    const double took =
        std::chrono::duration_cast<std::chrono::duration<double>>(m_services.clock->steady_now() - started).count();
    if (took >= 5.0)
        log(single ? fmt::format("[delete] Chiamata channels.deleteMessages lenta: {:.1f}s su {} canale {}.", took, kMainActor, channel)
                   : fmt::format("[delete] Batch channels.deleteMessages lento: {:.1f}s su {} canale {} ({} messaggi).",
                                 took, kMainActor, channel, trashed.size()));
    // One message that Telegram no longer has, asked alone, is gone all the same.
    if (!failure && answer && trashed.size() == 1 && answer->count == 0)
        missing = true;
    if (failure && !missing)
        std::rethrow_exception(failure);
    co_await remove_rows(trashed);
    mark_progress(trashed);
    if (missing) {
        ++m_result.already_missing;
        log(fmt::format("[delete] Gia' assente su Telegram {} ({}); rimuovo il record dal DB.",
                        trashed.front().message_id,
                        job_label(trashed.front())));
        co_return 1;
    }
    if (single)
        log(fmt::format("[delete] OK {} -> messaggio {} ({})", kMainActor, trashed.front().message_id, job_label(trashed.front())));
    else
        log(fmt::format("[delete] OK {} -> batch MTProto {} messaggi su canale {}. primo: {}",
                        kMainActor,
                        trashed.size(),
                        channel,
                        job_label(trashed.front())));
    co_return static_cast<int>(trashed.size());
}

Awaitable<mtproto::InputPeer> DeleteRun::peer_for(std::string channel)
{
    const auto cached = m_peers.find(channel);
    if (cached != m_peers.end())
        co_return cached->second;
    const auto started = m_services.clock->steady_now();
    const mtproto::InputPeer peer = co_await resolve_delete_peer(*m_services.client, channel);
    const double took =
        std::chrono::duration_cast<std::chrono::duration<double>>(m_services.clock->steady_now() - started).count();
    if (took >= 5.0)
        log(fmt::format("[delete] Risoluzione peer lenta: {:.1f}s su {} canale {}.", took, kMainActor, channel));
    m_peers[channel] = peer;
    co_return peer;
}

Awaitable<std::vector<TelegramDeleteJob>> DeleteRun::still_trashed(std::vector<TelegramDeleteJob> jobs)
{
    const auto index = m_services.index;
    std::function<std::vector<bool>()> check = [index, jobs]() {
        std::vector<bool> out(jobs.size(), false);
        auto db = file_manager::get_db_connection(index.db_path, 45.0);
        if (!db.ok())
            throw std::runtime_error(db.error().message);
        for (std::size_t i = 0; i < jobs.size(); ++i)
            out[i] = !trashed_rowids(*db.value(), index.keys, jobs[i]).empty();
        return out;
    };
    const std::vector<bool> trashed = co_await run_blocking<std::vector<bool>>(*m_services.runner, check);
    std::vector<TelegramDeleteJob> out;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (trashed[i]) {
            out.push_back(jobs[i]);
        } else {
            ++m_result.failed;
            record_error(fmt::format("[delete] {} ({}) ripristinato nel frattempo: non lo cancello da Telegram.",
                                     jobs[i].message_id,
                                     job_label(jobs[i])));
            mark_progress(std::vector<TelegramDeleteJob>{jobs[i]});
        }
    }
    co_return out;
}

Awaitable<void> DeleteRun::remove_rows(std::vector<TelegramDeleteJob> jobs)
{
    const auto index = m_services.index;
    std::function<bool()> remove = [index, jobs]() { return remove_trashed_rows(index, jobs); };
    const bool removed = co_await run_blocking<bool>(*m_services.runner, remove);
    if (!removed)
        throw std::runtime_error("rimozione dei record dal DB non riuscita");
}

Awaitable<void> delete_channel_messages(std::shared_ptr<const DeleteServices> shared_services,
                                        std::string channel_id,
                                        std::optional<std::vector<DeleteRecord>> records,
                                        std::shared_ptr<const OneChannelSink> shared_sink)
{
    const DeleteServices& services = *shared_services;
    const OneChannelSink no_sink;
    const OneChannelSink& sink = shared_sink ? *shared_sink : no_sink;
    const auto log_line = [&sink](const std::string& line) {
        if (sink.log)
            sink.log(line);
    };
    const std::string bare = storage::bare_channel_id(channel_id);
    if (!records) {
        const auto index = services.index;
        std::function<std::vector<DeleteRecord>()> load = [index]() {
            auto loaded = load_delete_records(index);
            if (!loaded.ok())
                throw std::runtime_error(loaded.error().message);
            return std::move(loaded).value();
        };
        records = co_await run_blocking<std::vector<DeleteRecord>>(*services.runner, load);
    }
    const std::vector<TelegramDeleteJob> jobs = build_delete_jobs({bare}, *records);
    if (jobs.empty()) {
        log_line("[delete_channel_messages] Nessun record 'deleted' trovato per canale " + channel_id);
        co_return;
    }
    const std::string peer_text = "-100" + bare;
    mtproto::InputPeer peer{mtproto::PeerKind::channel, numeric_or_zero(bare), 0};
    try {
        const mtproto::PeerRef marked(static_cast<mtproto::PeerId>(numeric_or_zero(peer_text)));
        peer = co_await services.client->get_input_peer(marked);
    } catch (const std::exception& e) {
        logger()->debug("Peer del canale {} non risolto, uso l'id: {}", peer_text, e.what());
    }
    const int total = static_cast<int>(jobs.size());
    const auto report = [&](int i) {
        if (sink.progress)
            sink.progress(static_cast<int>(static_cast<double>(i) / total * 100.0));
    };
    for (int i = 1; i <= total; ++i) {
        const TelegramDeleteJob& job = jobs[static_cast<std::size_t>(i - 1)];
        const auto number = message_number(job.message_id);
        if (!number) {
            log_line(fmt::format("[delete] message_id non valido: '{}', salto", job.encrypted_message_id));
            report(i);
        } else {
            log_line(fmt::format("[delete] ({}/{}) Cancello message_id={} su Telegram channel={}…", i, total, *number, peer_text));
            bool gone = false;
            std::string failure;
            try {
                std::vector<std::int64_t> one{*number};
                const auto answer = co_await delete_channel_messages_mtproto(*services.client, peer, one);
                // A single message that the answer does not count was gone already.
                gone = true;
                if (answer && answer->count == 0)
                    log_line(fmt::format("[delete] Gia' assente su Telegram {} ({}); rimuovo il record dal DB.", *number, job_label(job)));
                else
                    log_line(fmt::format("[delete] ✔ message_id={} cancellato", *number));
            } catch (const std::exception& e) {
                if (bulk::delete_already_missing_error(e)) {
                    gone = true;
                    log_line(fmt::format("[delete] Gia' assente su Telegram {} ({}); rimuovo il record dal DB.", *number, job_label(job)));
                } else {
                    failure = bulk::exc_label(&e);
                }
            }
            if (!failure.empty()) {
                log_line(fmt::format("[delete] ❌ ERRORE cancellando message_id={}: {}", *number, failure));
                logger()->error("Errore Telegram cancellando msg {} per canale {}: {}", *number, peer_text, failure);
            }
            if (sink.pause && i % 19 == 0) {
                for (int step = 0; step < 350; ++step) {
                    sink.pause(static_cast<int>((step + 1) / 350.0 * 100.0));
                    co_await services.clock->sleep_for(std::chrono::milliseconds(100));
                }
            }
            if (gone) {
                const auto index = services.index;
                const std::vector<TelegramDeleteJob> these{job};
                std::function<bool()> remove = [index, these]() { return remove_trashed_rows(index, these); };
                const bool removed = co_await run_blocking<bool>(*services.runner, remove);
                if (!removed)
                    logger()->error("Errore DELETE DB per msg {}", *number);
            }
            report(i);
        }
    }
    log_line(fmt::format("[delete_channel_messages] Terminati tentativi di cancellazione: {}", total));
}

Awaitable<DeleteRunResult> run_delete_jobs(std::shared_ptr<DeleteRun> run)
{
    const DeleteRunResult result = co_await run->run();
    co_return result;
}

} // namespace qv::channels
