// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "media/writeback/caption_backfill.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/ids.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "identities/profile_cache.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "mtproto/client.h"
#include "mtproto/errors.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/index/main_file_refs.h"
#include "storage/media/caption_tasks.h"
#include "storage/media/tasks.h"

namespace qv::media::writeback {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace sched = identities::scheduler;
namespace sm = storage::media;

// Longest single sleep while paused or waiting, so a stop or pause request is noticed within about
// a quarter of a second.
constexpr auto kWaitStep = 250ms;
constexpr std::int64_t kLeaseTtlSeconds = 180;
// Added on top of the wait Telegram asks for: a flood wait of 30 s pauses the run for 32 s.
constexpr std::int64_t kFloodExtraSeconds = 2;

auto logger()
{
    return log::get("caption_backfill");
}

/// Telegram's errors cross the loop with their kind: a flood wait keeps its seconds.
template <class T> mtproto::Task<T> typed_errors(mtproto::Task<T> work)
{
    try {
        // The await has to happen inside the try: handing the task back unawaited would let its
        // exception pass this catch.
        co_return co_await std::move(work);
    } catch (const mtproto::Error& e) {
        throw ErrorException(mtproto::to_error(e));
    }
}

mtproto::Task<void> connect_account(std::shared_ptr<mtproto::Client> client)
{
    // The shared pointer is taken by value so that the coroutine's own frame keeps the client
    // alive until the connection attempt ends.
    co_await identities::ensure_client_connected(client.get());
}

std::string payload_text(const json& payload, const char* key)
{
    // An absent or null key reads as empty text. A value that is not a string is taken in its JSON
    // form, so a message id stored as 42 or as "42" gives the same text.
    const auto it = payload.find(key);
    if (it == payload.end() || it->is_null())
        return {};
    return std::string(text::trim_ascii(it->is_string() ? it->get<std::string>() : it->dump()));
}

bool blank(char c)
{
    // The newline is left out because captions are split on it; '\r' is included so that lines
    // ending in CRLF still match.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

/// The line's first non-blank text is the label (any case), then optional blanks and a colon.
bool line_has_key(std::string_view line, std::string_view label)
{
    std::size_t i = 0;
    while (i < line.size() && blank(line[i]))
        ++i;
    // Only the line is lowered here, so the label must arrive in lower case already. The
    // subtraction cannot wrap, since i stops at line.size() at the latest.
    if (line.size() - i < label.size() || text::to_lower_ascii(line.substr(i, label.size())) != label)
        return false;
    i += label.size();
    while (i < line.size() && blank(line[i]))
        ++i;
    // Requiring the colon keeps longer words from matching: for the label "tmdb", " TMDB : 42" is
    // a hit and "tmdbid: 42" is not.
    return i < line.size() && line[i] == ':';
}

sched::Candidate client_candidate()
{
    return sched::Candidate(json{{"bot_label", sched::kClientLabel}, {"label", sched::kClientLabel}, {"can_edit", true}});
}

constexpr const char* kPlugin = "telegram_edit";
constexpr const char* kOperation = "edit_caption";
constexpr const char* kPermission = "edit";

/// The account's caption edit on the channel, as every scheduler call of a task names it.
template <class Report> Report caption_edit(const std::string& channel, const json& metadata)
{
    // Serves the lease request, the success report and the exception report alike, which share
    // these member names; callers then fill in what is particular to each. The channel is expected
    // in its decoded form.
    Report report;
    report.candidate = client_candidate();
    report.channel_id = channel;
    report.plugin = kPlugin;
    report.operation = kOperation;
    report.permission = kPermission;
    report.metadata = metadata;
    return report;
}

} // namespace

int clamp_msg_per_minute(std::optional<std::int64_t> value)
{
    // Zero counts as "not set" and takes the default; other values outside the range move to the
    // nearest bound. Clamping happens in 64 bits before the cast, so a huge value cannot wrap. The
    // minimum must stay above zero, because run() divides by the rate.
    if (!value || *value == 0)
        return DEFAULT_MSG_PER_MINUTE;
    return static_cast<int>(std::clamp<std::int64_t>(*value, MIN_MSG_PER_MINUTE, MAX_MSG_PER_MINUTE));
}

int clamp_msg_per_minute(std::string_view value)
{
    // Tries a whole number first, then a real one, then falls back to the default. "12.9" counts
    // as 12, while "0.5" becomes 0 and therefore the default.
    const auto trimmed = text::trim_ascii(value);
    const auto number = parse_int64(trimmed);
    if (number)
        return clamp_msg_per_minute(*number);
    // A real number counts by its whole part, as an integer reading takes it.
    char* end = nullptr;
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string text(trimmed);
    const double real = std::strtod(text.c_str(), &end);
    // The end check refuses trailing text such as "20abc"; the finite and magnitude checks keep
    // the cast to an integer defined, since converting an infinity or an oversized double is not.
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(real) && std::abs(real) < 1e12)
        return clamp_msg_per_minute(static_cast<std::int64_t>(real));
    return DEFAULT_MSG_PER_MINUTE;
}

Result<CaptionWithLine> caption_with_line(std::string_view current, std::string_view label, std::string_view value)
{
    // Rewrites the lines that carry the label, or appends one if there is none. With label "TMDB"
    // and value "42", "Film\nTmdb : 7" becomes "Film\ntmdb: 42", and "Film" alone becomes the same
    // text.
    const std::string key = text::to_lower_ascii(text::trim_ascii(label));
    const std::string line = key + ": " + std::string(text::trim_ascii(value));
    // This view and the pieces split from it point into the caller's text; what is returned is
    // copied out of them.
    const std::string_view before = text::trim_ascii(current);

    std::vector<std::string_view> lines;
    // Empty lines are kept, so blank lines inside a caption survive the rebuild. An empty caption
    // gives one empty line, which matches no label.
    for (std::size_t start = 0;;) {
        const auto end = before.find('\n', start);
        lines.push_back(before.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    std::string result;
    bool matched = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Each matching line is replaced, not just the first, and the other lines keep their text
        // and position.
        const bool hit = line_has_key(lines[i], key);
        matched = matched || hit;
        result += (i ? "\n" : "") + (hit ? line : std::string(lines[i]));
    }
    if (!matched)
        result = before.empty() ? line : std::string(before) + "\n" + line;
    result = std::string(text::trim_ascii(result));
    // The comparison is with the trimmed caption, so blanks at its edges alone do not cause an
    // edit, while a label in another case does. Coming before the length check, it also lets an
    // overlong caption that already holds the line pass as unchanged.
    if (result == before)
        return CaptionWithLine{std::string(before), false};
    // Counts code points, not bytes: an accented letter such as "è" in UTF-8 counts once, although
    // it takes two bytes.
    const auto length = text::code_point_count(result);
    if (length > CAPTION_MAX_LEN)
        return Error{ErrorCode::invalid_argument,
                     fmt::format("caption troppo lunga dopo aggiunta '{}': {}/{}", line, length, CAPTION_MAX_LEN)};
    return CaptionWithLine{std::move(result), true};
}

std::int64_t flood_wait_seconds(const Error& error)
{
    // The typed error is preferred; the message text is read only when no positive wait came with
    // it. A result of 0 means "not a flood wait" to take_task().
    if (error.code == ErrorCode::flood_wait && error.retry_after && error.retry_after->count() > 0)
        return error.retry_after->count();
    const std::string lower = text::to_lower_ascii(error.message);
    const auto at = lower.find("flood");
    if (at == std::string::npos)
        return 0;
    // The search starts after the word "flood" and takes the first run of digits: "FLOOD_WAIT_30"
    // gives 30. A message without digits there gives 0 and is handled as an ordinary failure.
    const auto digit = lower.find_first_of("0123456789", at + 5);
    if (digit == std::string::npos)
        return 0;
    std::int64_t seconds = 0;
    // The bound stops the reading before the sum can overflow: the last accepted step starts below
    // 1,000,000,000 and so ends below 10,000,000,000.
    for (std::size_t i = digit; i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])) && seconds < 1'000'000'000; ++i)
        seconds = seconds * 10 + (lower[i] - '0');
    return seconds;
}

struct CaptionBackfill::Outcome
{
    bool changed = false;
    json result;
};

CaptionBackfill::CaptionBackfill(std::string task_type,
                                 std::int64_t library_id,
                                 CaptionBackfillSetup setup,
                                 std::optional<std::int64_t> msg_per_minute)
    : m_task_type(std::move(task_type))
    , m_library_id(library_id)
    , m_setup(std::move(setup))
    , m_msg_per_minute(clamp_msg_per_minute(msg_per_minute))
{}

CaptionBackfill::~CaptionBackfill() = default;

int CaptionBackfill::set_msg_per_minute(std::optional<std::int64_t> value)
{
    const int rate = clamp_msg_per_minute(value);
    {
        // The lock covers the assignment only. emit_record() reads the rate through
        // msg_per_minute(), which takes this same mutex, so holding it across the calls below
        // would lock it twice in one thread.
        const std::lock_guard lock(m_rate_mutex);
        m_msg_per_minute = rate;
    }
    log(fmt::format("Limite caption aggiornato live: {} msg/min.", rate));
    emit_record(std::nullopt);
    return rate;
}

int CaptionBackfill::msg_per_minute() const
{
    const std::lock_guard lock(m_rate_mutex);
    return m_msg_per_minute;
}

void CaptionBackfill::request_stop()
{
    // The stop flag is set before the pause is lifted, so a run leaving its pause already sees the
    // stop and does not claim another task. run() does not clear the flag, so a later run() on
    // this object ends before its first claim.
    m_stop.store(true);
    m_paused.store(false);
}

void CaptionBackfill::log(const std::string& line)
{
    // The line is passed as an argument and not as the format, so braces in a title are printed as
    // they are.
    logger()->info("{}", line);
    if (on_log)
        on_log(line);
}

std::chrono::steady_clock::time_point CaptionBackfill::now() const
{
    // A steady clock keeps the waits unaffected by changes to the system time.
    return (m_setup.clock ? *m_setup.clock : system_clock()).steady_now();
}

void CaptionBackfill::step_sleep(std::chrono::milliseconds step)
{
    // An injected sleep must move the injected clock forward too; otherwise interruptible_wait()
    // never reaches its deadline.
    if (m_setup.sleep)
        m_setup.sleep(step);
    else
        std::this_thread::sleep_for(step);
}

void CaptionBackfill::emit_progress(const Counters& counters, std::optional<std::int64_t> total)
{
    // Without a listener the queue is not counted either, which spares a storage query at each
    // step.
    if (!on_progress)
        return;
    // The counters belong to run(); this copy is what set_msg_per_minute() can report without
    // having them.
    m_shown.processed = counters.processed;
    m_shown.changed = counters.changed;
    m_shown.skipped = counters.skipped;
    m_shown.failed = counters.failed;
    // If the count fails, the last known pending figure stays in place.
    if (auto queued = sm::count_tasks(m_setup.media, m_task_type, m_library_id, {"queued"}); queued.ok())
        m_shown.pending = *queued;
    emit_record(total);
}

void CaptionBackfill::emit_record(std::optional<std::int64_t> total)
{
    if (!on_progress)
        return;
    json record{{"task_type", m_task_type},
                {"library_id", m_library_id},
                {"processed", m_shown.processed.load()},
                {"changed", m_shown.changed.load()},
                {"skipped", m_shown.skipped.load()},
                {"failed", m_shown.failed.load()},
                {"pending", m_shown.pending.load()},
                {"msg_per_minute", msg_per_minute()}};
    // The total is known only to run(), so records from a pause or a rate change leave the key out
    // instead of giving a false zero.
    if (total)
        record["total"] = *total;
    on_progress(record);
}

bool CaptionBackfill::wait_while_paused(const Counters& counters)
{
    // Progress is sent again at each step, so a listener keeps hearing from a paused run. The
    // result is false only when a stop was requested.
    while (m_paused.load() && !m_stop.load()) {
        emit_progress(counters, std::nullopt);
        step_sleep(kWaitStep);
    }
    return !m_stop.load();
}

bool CaptionBackfill::interruptible_wait(std::chrono::milliseconds span, const Counters& counters)
{
    // The deadline is fixed once, so time spent paused counts towards it: a 60 s wait paused for
    // 40 s still ends 60 s after it began, and one paused for longer ends on resuming.
    const auto deadline = now() + span;
    while (!m_stop.load()) {
        if (m_paused.load()) {
            emit_progress(counters, std::nullopt);
            step_sleep(kWaitStep);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
        if (left <= 0ms)
            return true;
        step_sleep(std::min(left, std::chrono::milliseconds(kWaitStep)));
    }
    return false;
}

Result<json> CaptionBackfill::process_task(const json& payload)
{
    const crypto::Fernet* cipher = m_setup.index.keys().cipher.get();
    const std::string channel_id = storage::read_identifier(payload_text(payload, "channel_id"), cipher);
    const std::string message_text = storage::read_identifier(payload_text(payload, "message_id"), cipher);
    const std::string label = text::to_lower_ascii(payload_text(payload, "line_label"));
    const std::string value = payload_text(payload, "line_value");
    const auto message_id = parse_int64(message_text);
    // The upper bound is checked before the id is narrowed to the client's message id type, so a
    // larger number is refused and cannot turn into another message's id.
    if (channel_id.empty() || !message_id || *message_id <= 0 || *message_id > INT32_MAX || label.empty() || value.empty())
        return Error{ErrorCode::invalid_argument, "payload caption incompleto: " + payload.dump()};
    const auto channel = parse_channel_id(channel_id);
    if (!channel)
        return Error{ErrorCode::invalid_argument, "payload caption incompleto: " + payload.dump()};
    const mtproto::PeerRef peer(channel_peer_value(*channel));
    const auto id = static_cast<mtproto::MessageId>(*message_id);

    auto& loop = *m_setup.loop;
    QV_TRY(auto found, loop.submit(typed_errors(m_setup.client->get_messages(peer, {id})), m_setup.call_timeout));
    // A missing message can show as an empty list or as an empty entry, so both are tested before
    // the front is read.
    if (found.empty() || !found.front())
        return Error{ErrorCode::not_found, "messaggio Telegram non trovato"};
    QV_TRY(auto edit, caption_with_line(found.front()->text.text, label, value));
    const std::string line = label + ": " + value;
    // No edit is sent when the line is already right; take_task() counts this result as skipped.
    if (!edit.changed)
        return json{{"changed", false}, {"reason", "already_ok"}, {"line", line}};

    // The caption carries the caption protocol: plain text, no parse mode.
    mtproto::EditOptions options;
    options.text = mtproto::FormattedText{edit.caption, {}};
    // The edit comes before the index update, so a caption Telegram refused is not stored. The
    // update's own result is dropped because the message has already changed by then.
    QV_TRY_VOID(loop.submit(typed_errors(m_setup.client->edit_message(peer, id, options)), m_setup.call_timeout));
    (void)storage::index::update_main_file_caption_for_ref(m_setup.index, channel_id, message_text, edit.caption);
    const std::string title = payload_text(payload, "title");
    log(fmt::format("Caption aggiornata: {} -> {}", title.empty() ? message_text : title, line));
    return json{{"changed", true}, {"line", line}, {"channel_id", channel_id}, {"message_id", *message_id}};
}

Result<void> CaptionBackfill::take_task(std::int64_t task_id, json payload, Counters& counters, bool& rate_wait)
{
    // Stays true on every path except a flood wait, telling run() to keep the pause between
    // messages.
    rate_wait = true;
    payload["task_id"] = task_id;
    const crypto::Fernet* cipher = m_setup.index.keys().cipher.get();
    const std::string channel = storage::read_identifier(payload_text(payload, "channel_id"), cipher);
    const json metadata{{"task_type", m_task_type}, {"task_id", task_id}};
    const auto bound = m_setup.call_timeout;

    std::optional<sched::LeaseHandle> lease;
    if (m_setup.scheduler) {
        auto request = caption_edit<sched::LeaseRequest>(channel, metadata);
        request.attempts = 1;
        request.ttl_seconds = kLeaseTtlSeconds;
        request.require_permission = false;
        // A refusal or a failure leaves the edit without a lease.
        auto taken = m_setup.loop->submit(m_setup.scheduler->acquire_operation(std::move(request)), bound);
        // Two results are nested: the outer one tells whether the call on the loop completed, the
        // inner one whether the scheduler granted the lease.
        if (taken.ok() && taken.value().ok())
            lease = std::move(taken).value().value();
    }
    // Does nothing when no lease was taken. Both branches below call it once, before the task is
    // closed in storage.
    const auto release = [&](std::string status, std::string error) {
        if (lease)
            (void)m_setup.loop->submit(m_setup.scheduler->release(*lease, std::move(status), std::move(error)), bound);
    };

    auto outcome = process_task(payload);
    if (outcome.ok()) {
        if (m_setup.scheduler) {
            (void)m_setup.loop->submit(
                m_setup.scheduler->record_success(caption_edit<sched::SuccessReport>(channel, metadata)), bound);
        }
        release("done", "");
        // A caption that was already right is a success as well, but it goes to the skipped count.
        ++(outcome->value("changed", false) ? counters.changed : counters.skipped);
        ++counters.processed;
        return sm::finish_media_task(m_setup.media, task_id, true, *outcome);
    }
    const Error& error = outcome.error();
    release("error", error.message);
    ++counters.failed;
    const std::int64_t flood = flood_wait_seconds(error);
    if (m_setup.scheduler) {
        auto report = caption_edit<sched::ExceptionReport>(channel, metadata);
        report.error = sched::BotError::from(error);
        report.attempts = 1;
        report.rotation = flood > 0 ? "queue_wait" : "failed";
        report.requeued = flood > 0;
        (void)m_setup.loop->submit(m_setup.scheduler->record_exception(std::move(report)), bound);
    }
    if (flood > 0) {
        {
            // The rate goes back to the default whatever was set before, and stays there until
            // set_msg_per_minute() is called again.
            const std::lock_guard lock(m_rate_mutex);
            m_msg_per_minute = DEFAULT_MSG_PER_MINUTE;
        }
        log(fmt::format("FloodWait rilevato: limite caption riportato automaticamente a {} msg/min.",
                        DEFAULT_MSG_PER_MINUTE));
        log(fmt::format("FloodWait Telegram: attendo {}s prima di continuare.", flood));
        // The task is closed before the wait, so a stop during a long flood wait does not leave it
        // open.
        QV_TRY_VOID(sm::finish_media_task(m_setup.media, task_id, false, nullptr, fmt::format("FloodWait {}s", flood)));
        (void)interruptible_wait(std::chrono::seconds(flood + kFloodExtraSeconds), counters);
        emit_progress(counters, std::nullopt);
        ++counters.processed;
        // The flood wait has taken the place of the pause between messages, so run() goes straight
        // to the next task.
        rate_wait = false;
        return ok_result();
    }
    log(fmt::format("Errore caption msg {}: {}", payload_text(payload, "message_id"), error.message));
    ++counters.processed;
    // The edit's failure is recorded on the task and is not returned; only a failure to close the
    // task reaches run() and ends it.
    return sm::finish_media_task(m_setup.media, task_id, false, nullptr, error.message);
}

CaptionBackfillResult CaptionBackfill::run()
{
    if (m_task_type != sm::kCaptionSkipTask && m_task_type != sm::kCaptionTmdbTask)
        return {false, "Tipo task caption non valido: " + m_task_type};
    if (m_library_id <= 0)
        return {false, "Libreria non valida."};
    if (!m_setup.client || !m_setup.loop)
        return {false, "Client Telegram non disponibile: effettua il login prima di modificare le caption."};
    try {
        // Connecting comes before any change to the queue, so a failed connection leaves the tasks
        // as they were.
        if (auto connected = m_setup.loop->submit(connect_account(m_setup.client), m_setup.call_timeout); !connected.ok())
            return {false, connected.error().message};
        // Tasks left suspended are put back first, so that the count below and the claims in the
        // loop include them.
        auto resumed = sm::reset_media_tasks(m_setup.media, m_task_type, m_library_id);
        if (!resumed.ok())
            return {false, resumed.error().message};
        if (*resumed > 0)
            log(fmt::format("Ripresi {} task caption rimasti sospesi.", *resumed));
        auto total = sm::count_tasks(m_setup.media, m_task_type, m_library_id, {"queued"});
        if (!total.ok())
            return {false, total.error().message};
        log(fmt::format("Coda pronta: {} messaggi da controllare.", *total));
        Counters counters;
        emit_progress(counters, *total);

        while (!m_stop.load()) {
            if (!wait_while_paused(counters))
                break;
            // Tasks are claimed one at a time, so a stop leaves the rest of the queue unclaimed.
            auto claimed = sm::claim_media_tasks(m_setup.media, m_task_type, 1, m_library_id, {"queued"});
            if (!claimed.ok())
                return {false, claimed.error().message};
            if (claimed->empty())
                break;
            const auto& task = claimed->front();
            json payload = sm::safe_json_loads(std::optional<std::string>(task.payload_json));
            // A payload that is not an object becomes an empty one, which process_task() refuses
            // as incomplete; the task is then closed as failed and does not block the queue.
            if (!payload.is_object())
                payload = json::object();
            bool rate_wait = true;
            // A task the queue cannot close ends the run: it would be taken again and again.
            if (auto taken = take_task(task.id, std::move(payload), counters, rate_wait); !taken.ok())
                return {false, taken.error().message};
            if (!rate_wait)
                continue;
            // The pause after this is 60000 divided by the rate, in milliseconds: 20 messages a
            // minute gives 3000 ms. The rate is read anew for each task, so a live change counts
            // from the next pause. Skipped captions wait too, since they also cost a request to
            // Telegram.
            emit_progress(counters, *total);
            (void)interruptible_wait(std::chrono::milliseconds(60000 / msg_per_minute()), counters);
        }
        // Checked after the loop because a stop can end it in several places; a stop that comes
        // just as the queue runs empty is reported as a stop too.
        if (m_stop.load())
            return {false, "Stop richiesto: la coda resta pronta e riparte dai task non completati."};
        // Failed captions do not make the run a failure; they appear only in the error count of
        // the message.
        return {true,
                fmt::format("Caption completate: modificate {}, gia' corrette {}, errori {}.",
                            counters.changed,
                            counters.skipped,
                            counters.failed)};
    } catch (const std::exception& e) {
        logger()->error("Caption backfill fallito: {}", e.what());
        return {false, e.what()};
    }
}

} // namespace qv::media::writeback
