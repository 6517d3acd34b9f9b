/*
 * Drains the outbox table by claiming one entry, delivering it, then writing its end together with
 * the claim of the next. The loop in run drives send_next, which passes the entry to deliver and
 * the result to end_entry; m_next carries a claim to the following turn and m_unwritten an end
 * that still has to be stored. Three process-wide registries under one mutex link the senders to
 * the outside: wake-ups, listeners and the owners that are alive. Claims carry the owner string,
 * so a later sender can tell an abandoned entry from one in work.
 */
#include "bot/admin/outbox_sender.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <signal.h>
#include <unistd.h>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/crypto/digest.h"
#include "base/logging.h"
#include "bot/runtime/bot_signature.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/markdown_html.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/send_failures.h"
#include "bot/runtime/send_queue.h"
#include "mtproto/errors.h"
#include "mtproto/landed_send.h"
#include "mtproto/text_format.h"

namespace qv::bot::admin {

namespace sb = storage::bot;
namespace asio = boost::asio;

// Held by the sender and referred to weakly by the registry, so a nudge that outlives the sender
// finds nothing to wake.
struct OutboxSender::Wake
{
    asio::any_io_executor executor;
    AsyncEvent event;
};

namespace {

auto logger()
{
    return log::kept<"bot.outbox">();
}

std::mutex g_mutex; // guards the three registries below only

// Call with g_mutex held, as for the other two registries; the returned reference is not protected
// by itself.
std::vector<std::weak_ptr<OutboxSender::Wake>>& wakes()
{
    static std::vector<std::weak_ptr<OutboxSender::Wake>> list;
    return list;
}

std::vector<std::weak_ptr<std::function<void(const OutboxEntryEnd&)>>>& listeners()
{
    static std::vector<std::weak_ptr<std::function<void(const OutboxEntryEnd&)>>> list;
    return list;
}

std::set<std::string>& live_owners()
{
    static std::set<std::string> owners;
    return owners;
}

// The listeners are gathered under the lock and called after it is released, so one may register
// another or nudge the outbox without deadlocking on g_mutex. A listener whose handle is dropped
// meanwhile may still get this one call.
void tell(const OutboxEntryEnd& end)
{
    std::vector<std::shared_ptr<std::function<void(const OutboxEntryEnd&)>>> now;
    {
        const std::lock_guard lock(g_mutex);
        auto& list = listeners();
        std::erase_if(list, [](const auto& w) { return w.expired(); });
        for (const auto& w : list)
            if (auto l = w.lock())
                now.push_back(std::move(l));
    }
    for (const auto& l : now)
        (*l)(end);
}

// Tells a cancelled coroutine from a failed send. Cancellation has to be rethrown: taken for a
// failure, it would turn into a retry and the run would go on.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

// The process id in front lets another process test whether the owner exists; the part after the
// colon tells apart senders within one process.
std::string new_owner()
{
    auto nonce = crypto::random_uuid4();
    return std::to_string(::getpid()) + ":" + (nonce.ok() ? nonce.value() : std::to_string(std::rand()));
}

sb::OutboxEnd failed(std::string reason)
{
    return {sb::OutboxEndKind::failed, std::move(reason), std::nullopt};
}

// The message id is empty when Telegram reports a duplicate, as that answer does not give the id
// of the message that landed.
sb::OutboxEnd sent(std::optional<std::int64_t> message)
{
    return {sb::OutboxEndKind::sent, {}, message};
}

const char* status_of(sb::OutboxEndKind kind)
{
    return kind == sb::OutboxEndKind::sent     ? "sent"
           : kind == sb::OutboxEndKind::failed ? "failed"
                                               : "pending";
}

} // namespace

void nudge_outbox()
{
    std::vector<std::shared_ptr<OutboxSender::Wake>> now;
    {
        const std::lock_guard lock(g_mutex);
        auto& list = wakes();
        std::erase_if(list, [](const auto& w) { return w.expired(); });
        for (const auto& w : list)
            if (auto wake = w.lock())
                now.push_back(std::move(wake));
    }
    // The event is set on the sender's own executor, never on the caller's thread. The weak
    // pointer is locked again there, since the sender may have ended between the post and its
    // turn.
    for (const auto& wake : now)
        asio::post(wake->executor, [weak = std::weak_ptr<OutboxSender::Wake>(wake)] {
            if (auto w = weak.lock())
                w->event.set();
        });
}

std::shared_ptr<void> listen_outbox(std::function<void(const OutboxEntryEnd&)> listener)
{
    auto held = std::make_shared<std::function<void(const OutboxEntryEnd&)>>(std::move(listener));
    const std::lock_guard lock(g_mutex);
    listeners().push_back(held);
    return held;
}

// Takes g_mutex, which is not recursive, so it must not be called with that mutex held. An owner
// without a colon or with an unreadable number counts as gone, which frees its entry: "abc:1"
// gives true.
bool outbox_owner_gone(const std::string& owner)
{
    const auto colon = owner.find(':');
    if (owner.empty() || colon == std::string::npos)
        return true;
    long pid = 0;
    try {
        pid = std::stol(owner.substr(0, colon));
    } catch (const std::exception&) {
        return true;
    }
    // This process certainly exists, so the registry decides instead: the owner is gone once its
    // OutboxSender was destroyed.
    if (pid == static_cast<long>(::getpid())) {
        const std::lock_guard lock(g_mutex);
        return live_owners().count(owner) == 0;
    }
    // Signal 0 only probes. Just ESRCH proves the process is gone; a refusal for lack of
    // permission means that it exists. Ids of 0 or less are settled first, because kill would
    // address process groups with them.
    return pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

OutboxSender::OutboxSender(BotEnv& env)
    : m_env(env)
    , m_owner(new_owner())
    , m_wake(std::make_shared<Wake>())
{
    const std::lock_guard lock(g_mutex);
    live_owners().insert(m_owner);
}

// From here on the claims this sender left behind count as abandoned, without waiting for the
// lease.
OutboxSender::~OutboxSender()
{
    const std::lock_guard lock(g_mutex);
    live_owners().erase(m_owner);
}

asio::awaitable<void> OutboxSender::run(AsyncEvent& stop)
{
    m_wake->executor = co_await asio::this_coro::executor;
    m_stop = &stop;
    {
        const std::lock_guard lock(g_mutex);
        // Registered only once the executor is set, because nudge_outbox posts on it. A nudge
        // before this point is not needed: the first turn reads the outbox anyway.
        wakes().push_back(m_wake);
    }
    // An entry already claimed is sent before the sender stops, as one in flight is.
    while (!stop.is_set() || m_next) {
        // Cleared before the look, not after it: a nudge that comes while send_next is working
        // then stays set and ends the wait below at once. Clearing afterwards would lose it and
        // leave the new entry until the idle look.
        m_wake->event.clear();
        bool more = false;
        try {
            more = co_await send_next();
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            logger()->warn("outbox: giro non completato: {}", e.what());
        }
        // Only a nudge cuts this wait short; a stop set meanwhile is seen when the loop condition
        // is next tested.
        if (!more && !stop.is_set())
            (void)co_await m_wake->event.wait_for(*m_env.clock, kOutboxIdleLook);
        else if (!more && m_next)
            break; // stopping, and its end cannot be written: the next sender takes the claim over
    }
}

namespace {
bool is_broadcast(const sb::OutboxEntry& entry)
{
    return entry.kind == sb::outbox_kind_name(sb::OutboxKind::broadcast);
}
} // namespace

asio::awaitable<bool> OutboxSender::end_entry(const sb::OutboxEntry& entry, const sb::OutboxEnd& end)
{
    // The end, its audit row and the next claim commit together: one commit per entry, and a kill at
    // any point leaves either this entry sending (its random id makes the resend land once) or it ended
    // with the next one sending.
    sb::OutboxNext next;
    if (is_broadcast(entry))
        next.audit_sent = "broadcast_role";
    // After a retry nothing more is claimed, since the sender then idles and would hold the next
    // entry as sending all that time. Once a stop is set no new claim is made either, which lets
    // the loop in run end.
    next.claim = end.kind != sb::OutboxEndKind::retry && (m_stop == nullptr || !m_stop->is_set());
    next.lease = kOutboxLease;
    next.owner_gone = outbox_owner_gone;
    // Captures by value, because the write is handed to db_call and must not depend on the
    // caller's references.
    std::function<Result<sb::OutboxStep>()> write = [id = entry.id, owner = m_owner, end, next] {
        return sb::finish_and_claim_outbox_entry(id, owner, end, next);
    };
    auto task = db_call<Result<sb::OutboxStep>>(*m_env.state, std::move(write));
    const auto written = co_await std::move(task);
    if (!written.ok()) {
        logger()->warn("outbox: esito non scritto per {}: {}", entry.id, written.error().message);
        m_unwritten.emplace(entry, end);
        co_return false;
    }
    m_unwritten.reset();
    // Empty when no claim was asked for or nothing was due; send_next then makes a claim of its
    // own.
    m_next = written.value().next;
    if (is_broadcast(entry) && end.kind == sb::OutboxEndKind::failed)
        logger()->warn("Broadcast fallito user={} label={} reason={}",
                       entry.user_id,
                       entry.label,
                       end.reason.empty() ? std::string("Errore invio") : end.reason);
    else if (end.kind == sb::OutboxEndKind::failed)
        logger()->warn("outbox: messaggio {} a {} non consegnato: {}", entry.id, entry.user_id, end.reason);
    // Told only after the commit, so a listener that reads the database finds the end already
    // there. After a failed write the news waits until the end is written.
    tell({entry.id, entry.batch, entry.user_id, status_of(end.kind), end.reason});
    co_return true;
}

// One turn: a leftover end first, then a claim if none is in hand, then the delivery and its end.
// True asks run for another turn at once, false sends it to the idle wait.
asio::awaitable<bool> OutboxSender::send_next()
{
    if (!m_env.run || !m_env.run->sendq)
        co_return false;
    if (m_unwritten) {
        // A copy is needed: end_entry resets or refills m_unwritten while it still uses the entry
        // and end given to it.
        const auto [entry, end] = *m_unwritten;
        auto again = end_entry(entry, end);
        if (!co_await std::move(again))
            co_return false;
    }
    if (!m_next) {
        // The end just rewritten may have brought a claim, and that one is still sent; a fresh
        // claim is not made once stopping.
        if (m_stop != nullptr && m_stop->is_set())
            co_return false;
        std::function<Result<std::optional<sb::OutboxEntry>>()> claim = [owner = m_owner] {
            return sb::claim_outbox_entry(owner, kOutboxLease, outbox_owner_gone);
        };
        auto claim_task = db_call<Result<std::optional<sb::OutboxEntry>>>(*m_env.state, std::move(claim));
        const auto claimed = co_await std::move(claim_task);
        if (!claimed.ok()) {
            logger()->warn("outbox: lettura non riuscita: {}", claimed.error().message);
            co_return false;
        }
        m_next = claimed.value();
    }
    if (!m_next)
        co_return false;
    const sb::OutboxEntry entry = *m_next;
    m_next.reset();
    auto deliver_task = deliver(entry);
    auto end = co_await std::move(deliver_task);
    // With a limit of 5, a retry on an entry at 4 attempts goes back to pending, while at 5 it
    // ends as failed.
    if (end.kind == sb::OutboxEndKind::retry && entry.attempts >= kOutboxMaxAttempts)
        end.kind = sb::OutboxEndKind::failed;
    // A broadcast keeps a short pause between its users, on top of the queue's own pacing. It comes
    // before the end is written with the next claim, so a cancel during it holds the next user back.
    if (is_broadcast(entry) && end.kind != sb::OutboxEndKind::retry)
        co_await m_env.clock->sleep_for(kBroadcastPause);
    auto end_task = end_entry(entry, end);
    if (!co_await std::move(end_task))
        co_return false;
    // A retry waits for the next look, so a lasting failure does not spin.
    co_return end.kind != sb::OutboxEndKind::retry;
}

// Tries the formatted text, then the plain one, and maps every outcome but a cancellation to sent,
// failed or retry. Cancellation leaves the entry marked sending for a later claim.
asio::awaitable<sb::OutboxEnd> OutboxSender::deliver(const sb::OutboxEntry& entry)
{
    const auto run = m_env.run;
    // The signature is added before the markup is parsed, so the formatted and the plain version
    // both carry it. An empty text is replaced by an invisible character, as Telegram refuses
    // empty messages.
    const std::string signed_text =
        m_env.state->signature().append(entry.text.empty() ? std::string("\u2063") : entry.text, kTextLimit);
    mtproto::SendOptions options;
    options.random_id = entry.random_id;
    mtproto::FormattedText plain;
    plain.text = signed_text;
    std::optional<mtproto::FormattedText> formatted;
    try {
        formatted = mtproto::format(markdown_to_html(signed_text), mtproto::ParseMode::html);
    } catch (const std::exception&) {
        formatted.reset(); // malformed markup goes as it is written
    }
    // Starts true when there is no formatted version, so a refused plain text is not sent a second
    // time. The flag also carries the fallback out of the handler below, where co_await is not
    // allowed.
    bool plain_again = !formatted;
    try {
        try {
            auto message =
                co_await run->sendq->send_message(entry.user_id, formatted ? *formatted : plain, options);
            co_return sent(message.id);
        } catch (const mtproto::RpcError& e) {
            if (mtproto::is_random_id_duplicate(e))
                co_return sent(std::nullopt); // an earlier try landed: only its answer was lost
            if (is_terminal_send_error(e) || plain_again)
                throw;
            // Telegram refused the formatting: the same random id, since that call did not land.
            plain_again = true;
        }
        auto message = co_await run->sendq->send_message(entry.user_id, plain, options);
        co_return sent(message.id);
    } catch (const mtproto::RpcError& e) {
        // Reached by the plain send and by the errors rethrown above. The plain send can be a
        // duplicate too, as it shares the random id.
        if (mtproto::is_random_id_duplicate(e))
            co_return sent(std::nullopt);
        if (is_terminal_send_error(e))
            co_return failed(send_failure_reason(e));
        co_return sb::OutboxEnd{sb::OutboxEndKind::retry, send_failure_reason(e), std::nullopt};
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        if (is_terminal_send_error(e))
            co_return failed(send_failure_reason(e));
        // The message may have landed although the call failed, for instance on a lost connection;
        // the retry keeps the random id, so the user does not get it twice.
        co_return sb::OutboxEnd{sb::OutboxEndKind::retry, send_failure_reason(e), std::nullopt};
    }
}

// Reads before it tests the time, so a bound of 0 still gives one look; an unknown or empty batch
// returns at once. It sleeps on the calling thread, which must not be the bot loop: the sender
// needs that loop to finish the batch.
Result<std::vector<sb::OutboxEntry>> wait_outbox_batch(std::int64_t batch, std::chrono::milliseconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        QV_TRY(auto entries, sb::list_outbox(batch));
        const bool open = std::any_of(
            entries.begin(), entries.end(), [](const auto& e) { return !sb::outbox_status_final(e.status); });
        if (!open || std::chrono::steady_clock::now() >= until)
            return entries;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// The first entry that is not sent decides, in list order: sent, then failed with reason "x",
// gives (false, "x"), whatever follows. An empty list counts as delivered.
std::pair<bool, std::string> outbox_delivery(const std::vector<sb::OutboxEntry>& entries)
{
    for (const auto& e : entries) {
        if (e.status == "sent")
            continue;
        if (!sb::outbox_status_final(e.status))
            return {false,
                    e.reason.empty() ? std::string("ancora in coda") : "ancora in coda (" + e.reason + ")"};
        return {false, e.reason.empty() ? e.status : e.reason};
    }
    return {true, {}};
}

} // namespace qv::bot::admin
