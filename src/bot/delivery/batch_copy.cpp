/*
 * Delivers references in passes that share one vector of slots, indexed by each reference's place
 * in the caller's list. References that pass the check are grouped into runs, and forward_run
 * writes the message ids it gets into their slots. What a run left at id 0 goes through
 * copy_source_message_compatible, unless the error shows that the forward had already landed.
 * Caption edits come last because they need the ids of the messages in the chat. Cancellation is
 * rethrown from every step, while other standard exceptions in the copy and caption steps are
 * logged and the remaining work goes on.
 */
#include "bot/delivery/batch_copy.h"

#include <charconv>
#include <chrono>
#include <random>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_signature.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/send_queue.h"
#include "bot/runtime/update_context.h"
#include "mtproto/client.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
using Messages = std::vector<std::optional<mtproto::Message>>;

auto perf()
{
    return log::get("bot.performance");
}

auto logger()
{
    return log::get("bot");
}

// Handlers ask this before they log and continue, so that a stopped coroutine unwinds instead of
// going on to the next message. Only a Boost system_error carrying operation_aborted counts.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

double ms_since(const Clock& clock, std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock.steady_now() - start).count();
}

/// The first `points` code points of the text, with their trailing white space removed.
std::string cut_points(std::string_view text, std::size_t points)
{
    std::string cut = text::first_code_points(text, points);
    // The cut runs from the start of `cut` to the end of the trimmed view, so leading white space
    // stays. With two blanks, "ab" and one blank, the view starts at offset 2 with size 2, and 4
    // bytes are kept.
    const auto kept = text::trim_unicode(cut);
    // An all-blank cut returns here, so the pointer difference below is taken only from a view
    // that holds text.
    if (kept.empty())
        return {};
    return cut.substr(0, static_cast<std::size_t>(kept.data() + kept.size() - cut.data()));
}

bool is_marker(std::string_view paragraph)
{
    return paragraph.starts_with("QVREQ:") || paragraph.starts_with("QVLIB:");
}

// `blank` holds back the space until another character follows: "a\r\n\tb" becomes "a b", and a
// trailing run adds nothing. The space from a leading run is removed by the final trim. Ordinary
// spaces are copied as they are, so "a \n b" ends up with three.
std::string normalized_name(std::string_view file_name)
{
    std::string out;
    bool blank = false;
    for (const char ch : file_name) {
        if (ch == '\r' || ch == '\n' || ch == '\t') {
            blank = true;
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += ch;
    }
    return text::trimmed_unicode(out);
}

mtproto::FormattedText plain(std::string text)
{
    mtproto::FormattedText formatted;
    formatted.text = std::move(text);
    return formatted;
}

// The reference borrows from env.run and holds no share of it. Work that is spawned takes the
// shared pointer instead, as edit_caption does.
RunContext& ready(BotEnv& env)
{
    if (!env.run || !env.run->client || !env.run->sendq)
        throw BotNotReady();
    return *env.run;
}

// An id of 0 means that no message is known for the reference. `direct` separates a forwarded
// copy, which still needs its caption written, from a re-sent one, which was sent with it.
struct Slot
{
    std::int32_t id = 0;
    bool direct = false;
};

/// A random id of a forwarded message: never zero.
std::int64_t forward_random_id()
{
    // One engine per thread needs no lock. The cast can give negative ids, which are kept; only
    // zero is drawn again.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::int64_t id = 0;
    while (id == 0)
        id = static_cast<std::int64_t>(engine());
    return id;
}

/// One run: peer, one forward, the answer in its slots. Throws what failed.
asio::awaitable<void> forward_run(BotEnv& env,
                                  std::int64_t chat_id,
                                  std::int64_t channel,
                                  const std::vector<std::size_t>& run,
                                  const std::vector<DeliveryRef>& refs,
                                  std::vector<Slot>& slots,
                                  UpdateContext* context,
                                  const BatchCopyHooks& hooks)
{
    auto& ctx = ready(env);
    const mtproto::PeerRef source{static_cast<mtproto::PeerId>(channel)};
    // The forward needs the channel in the client's peer cache. A miss gives the hook one chance
    // to repair access, and without a hook the run fails at once.
    auto peer = ctx.client->cached_input_peer(source);
    if (!peer) {
        bool repaired = false;
        if (hooks.ensure_access) {
            std::string key = std::to_string(channel);
            repaired = co_await hooks.ensure_access(std::move(key));
        }
        if (!repaired)
            throw std::runtime_error("canale sorgente non risolto dal bot");
        // The hook answers only yes or no, so the peer is read from the cache again, and a yes
        // that left the cache empty still fails the run.
        peer = ctx.client->cached_input_peer(source);
        if (!peer)
            throw std::runtime_error("canale sorgente non risolto dal bot");
    }
    std::vector<mtproto::MessageId> ids;
    for (const auto pos : run) {
        std::int32_t id = 0;
        const auto& text = refs[pos].message_id;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        // The whole text must be one positive 32-bit number: "12a" stops before its end, and
        // 2147483648 is out of range. One bad id fails the run before anything is forwarded, and
        // the caller then tries its messages one by one.
        if (ec != std::errc() || end != text.data() + text.size() || id <= 0)
            throw std::runtime_error("message id non valido: " + text);
        ids.push_back(id);
    }
    mtproto::ForwardOptions options;
    options.drop_author = true;
    // Drawn once for the run: when the queue calls again after a connection broke with the forward
    // already made, Telegram brings the copies it made instead of copying the messages twice.
    for (std::size_t i = 0; i < ids.size(); ++i)
        options.random_ids.push_back(forward_random_id());
    // Everything is captured by value, because the queue may run the call more than once and each
    // attempt must send the same ids with the same random ids.
    std::function<mtproto::Task<Messages>(mtproto::Client&)> call = [chat_id, from = *peer, ids, options](
                                                                        mtproto::Client& client) {
        return client.forward_messages(
            mtproto::PeerRef(static_cast<mtproto::PeerId>(chat_id)), mtproto::PeerRef(from), ids, options);
    };
    const auto answer =
        co_await ctx.sendq->send_delivery<Messages>(SendOp::forward_messages, chat_id, std::move(call), 0);
    // Answers are matched to references by position alone, so a different count can't be assigned.
    // No slot has been written at this point.
    if (answer.size() != run.size())
        throw std::runtime_error("risposta con " + std::to_string(answer.size()) + " messaggi su " +
                                 std::to_string(run.size()));
    bool any = false;
    // For a run {3, 5}, answer[1] fills slots[5]. An empty answer leaves its slot at id 0, which
    // sends that message alone to the re-send.
    for (std::size_t i = 0; i < run.size(); ++i)
        if (answer[i]) {
            slots[run[i]] = Slot{answer[i]->id, true};
            any = true;
        }
    // A forward that brought no message leaves the update unmarked; a later media re-send marks it
    // itself.
    if (any)
        mark_native_response_sent(context);
}

// Runs as a task in a group, so it takes its arguments by value and shares ownership of the run
// context and the counter. A failed edit is logged and ends here: the message stays in the chat
// with the caption it had, and the other edits go on.
asio::awaitable<void> edit_caption(std::shared_ptr<RunContext> run,
                                   std::int64_t chat_id,
                                   std::int32_t message_id,
                                   std::string caption,
                                   std::string ref,
                                   std::shared_ptr<int> edited)
{
    try {
        std::function<mtproto::Task<mtproto::Message>(mtproto::Client&)> call =
            [chat_id, message_id, caption](mtproto::Client& client) {
                mtproto::EditOptions options;
                // The caption is copied, not moved out, so a repeated call still has it.
                options.text = plain(caption);
                return client.edit_message(
                    mtproto::PeerRef(static_cast<mtproto::PeerId>(chat_id)), message_id, std::move(options));
            };
        (void)co_await run->sendq->send_delivery<mtproto::Message>(
            SendOp::edit_message, chat_id, std::move(call), 2);
        // Reached only when the edit came back without an exception, so the counter holds
        // successful edits.
        ++*edited;
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        logger()->warn("Caption consegna non aggiornata ref={} sent={}", ref, message_id);
        logger()->debug("Caption consegna: {}", e.what());
    }
}

} // namespace

// "1234567890" becomes -1001234567890, that is -(1000000000000 + 1234567890). Surrounding white
// space is allowed, but from_chars takes no leading plus sign, so "+5" throws.
std::int64_t source_channel_id(std::string_view channel_id)
{
    const std::string text = text::trimmed_unicode(channel_id);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("channel id non intero: " + text);
    if (value <= 0)
        return value;
    // From 1000000000000 upward the sum would no longer start with -100: that value itself would
    // give -2000000000000.
    if (value >= 1'000'000'000'000LL)
        throw std::invalid_argument("channel id fuori misura: " + text);
    return -(1'000'000'000'000LL + value);
}

// Only neighbours are joined, which keeps the order of delivery: channels {7, 7, 8, 7} give {0,
// 1}, {2}, {3}. A stretch of 250 references to one channel gives runs of 100, 100 and 50.
std::vector<std::vector<std::size_t>> delivery_runs(const std::vector<std::int64_t>& channels)
{
    std::vector<std::vector<std::size_t>> runs;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        // The empty test must come first, since back() needs an element. A new run gets its
        // position right below, so the inner back() always finds one.
        if (runs.empty() || channels[i] != channels[runs.back().back()] ||
            runs.back().size() >= kForwardRunLimit)
            runs.emplace_back();
        runs.back().push_back(i);
    }
    return runs;
}

std::size_t utf16_length(std::string_view text)
{
    std::size_t units = 0;
    // decode_utf8 moves `pos` forward itself, hence the loop without a step. Code points above
    // 0xFFFF take a surrogate pair: "a" followed by U+1F600 counts 1 + 2 = 3.
    for (std::size_t pos = 0; pos < text.size();)
        units += text::decode_utf8(text, pos) > 0xFFFF ? 2 : 1;
    return units;
}

std::string signed_delivery_caption(const SignatureIdentity& identity, std::string_view body_text)
{
    const std::string signature = identity.text();
    // The blank line before the signature is counted too: a signature of 20 units reserves 22,
    // which leaves 1002 of 1024 for the text.
    const std::size_t reserve = signature.empty() ? 0 : utf16_length("\n\n" + signature);
    std::string head(body_text), tail;
    // The tail keeps its leading blank line, so head + tail gives back the original text. A last
    // paragraph that is no marker stays in the head and may be cut.
    if (const auto at = head.rfind("\n\n"); at != std::string::npos && is_marker(head.substr(at + 2))) {
        tail = head.substr(at);
        head.resize(at);
    }
    const auto fits = [&](const std::string& h) {
        // With no head left, the tail drops its two line breaks so that the caption doesn't open
        // with a blank line. The final assembly of `body` must follow the same rule, or the length
        // tested here would not be the length sent.
        const std::string whole = h.empty() && !tail.empty() ? tail.substr(2) : h + tail;
        // UTF-16 units are never fewer than code points, so the signature's own cut never applies.
        return utf16_length(whole) + reserve <= kCaptionLimit;
    };
    if (!fits(head)) {
        // Shrink the body only: the marker the TV app matches and the signature stay whole.
        std::size_t points = text::code_point_count(head);
        // Counting down in code points never splits a character, while fits measures UTF-16 units
        // after the trailing blanks are gone. A head of 1010 plain letters with 22 units reserved
        // and no tail goes down to 1002. At 0 the loop stops and the head is empty, even if the
        // tail and signature alone are too long.
        while (points > 0 && !fits(cut_points(head, points)))
            --points;
        head = cut_points(head, points);
    }
    std::string body = head.empty() && !tail.empty() ? tail.substr(2) : head + tail;
    return identity.append(body, kCaptionLimit);
}

std::string delivery_caption(const SignatureIdentity& identity, std::string_view file_name)
{
    std::string name = normalized_name(file_name);
    if (name.empty())
        name = "File";
    // The normalised name has no line breaks left, so no marker is split off and the whole name
    // may be shortened.
    return signed_delivery_caption(identity, name);
}

// Sends the message with its final caption already in place, so the batch needs no edit for it
// unless the caller gave captions of its own. Failures are thrown to the caller, and a return of 0
// means that send_text gave back no message.
asio::awaitable<std::int32_t> copy_source_message_compatible(BotEnv& env,
                                                             std::shared_ptr<UpdateContext> update,
                                                             std::int64_t chat_id,
                                                             const DeliveryRef& ref,
                                                             const BatchCopyHooks& hooks)
{
    const auto start = env.clock->steady_now();
    if (!hooks.read_source)
        throw std::runtime_error("Messaggio sorgente non trovato: " + ref.channel_id + "/" + ref.message_id);
    auto payload = co_await hooks.read_source(ref.message_id, ref.channel_id);
    std::string wanted = text::trimmed_unicode(ref.file_name);
    if (wanted.empty()) {
        // Without a line break find gives npos, and substr then takes the whole caption. "A.mkv\n1
        // GB" yields "A.mkv".
        const auto line = payload.caption.substr(0, payload.caption.find('\n'));
        wanted = text::trimmed_unicode(line);
    }
    if (wanted.empty())
        wanted = "File";
    const std::string caption = delivery_caption(env.state->signature(), wanted);
    std::int32_t sent = 0;
    if (!std::holds_alternative<std::monostate>(payload.media)) {
        auto& ctx = ready(env);
        mtproto::SendFileOptions options;
        options.caption = plain(caption);
        const mtproto::MediaSource media = mtproto::ref_of(payload.media);
        // The call owns copies of the media reference and the options, so it doesn't depend on
        // `payload` and can be repeated.
        std::function<mtproto::Task<mtproto::Message>(mtproto::Client&)> call = [chat_id, media, options](
                                                                                    mtproto::Client& client) {
            return client.send_file(mtproto::PeerRef(static_cast<mtproto::PeerId>(chat_id)), media, options);
        };
        const auto message = co_await ctx.sendq->send_delivery<mtproto::Message>(
            SendOp::send_file, chat_id, std::move(call), 0);
        sent = message.id;
        // The media path goes straight to the queue and marks the update here; the text path hands
        // the update to send_text.
        mark_native_response_sent(update.get());
    } else {
        SendTextOptions options;
        // The caption already ends with the signature, so send_text is told not to sign.
        options.signature = false;
        const auto message = co_await send_text(env, chat_id, caption, std::move(options), update.get());
        sent = message ? message->id : 0;
    }
    perf()->info("delivery_compatible_fallback ref={}:{} user={} elapsed_ms={:.1f}",
                 ref.channel_id,
                 ref.message_id,
                 chat_id,
                 ms_since(*env.clock, start));
    co_return sent;
}

// The arguments are taken by value so that the coroutine's frame owns them across its suspensions.
// `env` is a reference and must outlive the whole batch.
asio::awaitable<std::vector<std::int32_t>>
copy_source_messages_batch(BotEnv& env,
                           std::shared_ptr<UpdateContext> update,
                           std::int64_t chat_id,
                           std::vector<DeliveryRef> refs,
                           std::optional<std::vector<std::string>> caption_overrides,
                           BatchCopyHooks hooks)
{
    const auto start = env.clock->steady_now();
    for (auto& ref : refs) {
        ref.message_id = text::trimmed_unicode(ref.message_id);
        ref.channel_id = text::trimmed_unicode(ref.channel_id);
    }
    if (refs.empty())
        co_return std::vector<std::int32_t>{};
    // Ids are converted for every reference, even one the check will refuse, so that `channels`
    // and `refs` share the same positions.
    std::vector<std::int64_t> channels;
    for (const auto& ref : refs)
        channels.push_back(source_channel_id(ref.channel_id));

    // The live check, one batched read: a refused reference keeps its slot empty, whoever asked for it.
    std::vector<std::string> refused(refs.size());
    if (hooks.scope) {
        // The check owns copies of the hook and the references, so the blocking work reads nothing
        // from this coroutine's frame.
        std::function<std::vector<std::string>()> check = [scope = hooks.scope, refs] {
            return scope(refs);
        };
        refused = co_await db_call<std::vector<std::string>>(*env.state, std::move(check));
        // An answer that is too short is filled up with a refusal, so a reference without a
        // verdict is not delivered. A longer one is cut to size.
        refused.resize(refs.size(), "controllo non riuscito");
    }
    // Refused references drop out before the grouping, so allowed neighbours on either side of one
    // can still share a run.
    std::vector<std::size_t> allowed;
    std::vector<std::int64_t> allowed_channels;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (!refused[i].empty()) {
            logger()->warn(
                "delivery_scope rifiuta ref={}:{}: {}", refs[i].channel_id, refs[i].message_id, refused[i]);
            continue;
        }
        allowed.push_back(i);
        allowed_channels.push_back(channels[i]);
    }

    std::vector<Slot> slots(refs.size());
    const auto runs = delivery_runs(allowed_channels);
    int direct = 0, fallback = 0;
    for (const auto& positions : runs) {
        std::vector<std::size_t> run;
        // Run positions count within `allowed`, not within `refs`. If reference 1 of 0..3 is
        // refused, `allowed` is {0, 2, 3}, and positions {1, 2} stand for references 2 and 3.
        for (const auto p : positions)
            run.push_back(allowed[p]);
        const std::int64_t channel = channels[run.front()];
        bool landed = false;
        try {
            co_await forward_run(env, chat_id, channel, run, refs, slots, update.get(), hooks);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            // Telegram refused a second forward of these random ids: the first one made the copies, only
            // its answer was lost. Sending them again one by one would put them in the chat twice.
            landed = std::string_view(e.what()).find("RANDOM_ID_DUPLICATE") != std::string_view::npos;
            if (landed)
                logger()->warn("Copia Telegram batch gia' arrivata channel={} refs={}: {}",
                               channel,
                               run.size(),
                               e.what());
            else
                logger()->info(
                    "Copia Telegram batch non disponibile channel={} refs={}; uso fallback compatibile: {}",
                    channel,
                    run.size(),
                    e.what());
        }
        // The ids were lost with the answer, so these slots stay at 0: the references get neither
        // a re-send nor a caption edit, and the result shows 0 for them.
        if (landed)
            continue;
        for (const auto pos : run) {
            // After a failed run every slot here is still 0 and each message is re-sent. After a
            // partial answer only the gaps are.
            if (slots[pos].id != 0) {
                ++direct;
                continue;
            }
            try {
                const auto id =
                    co_await copy_source_message_compatible(env, update, chat_id, refs[pos], hooks);
                if (id != 0) {
                    slots[pos] = Slot{id, false};
                    ++fallback;
                }
            } catch (const std::exception& e) {
                if (is_cancel(e))
                    throw;
                logger()->debug("Fallback copia fallito ref={}:{}: {}",
                                refs[pos].channel_id,
                                refs[pos].message_id,
                                e.what());
            }
        }
    }
    // Taken before the captions, so the log shows the copying time apart from the total.
    const double copy_ms = ms_since(*env.clock, start);

    // Captions after every copy, all at once at priority 2: the copies are already in the chat.
    auto edited = std::make_shared<int>(0);
    if (env.run && env.run->sendq) {
        const auto executor = co_await asio::this_coro::executor;
        TaskGroup edits(executor, "delivery-captions");
        for (std::size_t i = 0; i < refs.size(); ++i) {
            const auto& slot = slots[i];
            // Without overrides, re-sent messages already carry the delivery caption and only
            // forwarded ones are edited. With overrides, every message that has an id is edited.
            if (slot.id == 0 || (!caption_overrides && !slot.direct))
                continue;
            std::string caption;
            // A list of overrides shorter than the references is allowed; the rest get the caption
            // made from the file name.
            if (caption_overrides && i < caption_overrides->size()) {
                const auto& wanted = (*caption_overrides)[i];
                // An override skips the name clean-up, because its line breaks are needed to find
                // a marker paragraph. An empty one gives way to the file name.
                caption = signed_delivery_caption(env.state->signature(),
                                                  wanted.empty() ? refs[i].file_name : wanted);
            } else {
                caption = delivery_caption(env.state->signature(), refs[i].file_name);
            }
            edits.spawn(edit_caption(env.run,
                                     chat_id,
                                     slot.id,
                                     std::move(caption),
                                     refs[i].channel_id + ":" + refs[i].message_id,
                                     edited));
        }
        // The counter is read for the log below, so all edits must have ended first.
        co_await edits.join();
    }
    perf()->info("delivery_server_copy_batch refs={} groups={} direct={} fallback={} captions={} user={} "
                 "copy_ms={:.1f} elapsed_ms={:.1f}",
                 refs.size(),
                 runs.size(),
                 direct,
                 fallback,
                 *edited,
                 chat_id,
                 copy_ms,
                 ms_since(*env.clock, start));
    std::vector<std::int32_t> out;
    out.reserve(slots.size());
    for (const auto& slot : slots)
        out.push_back(slot.id);
    co_return out;
}

} // namespace qv::bot
