/*
 * Admits streams as playback or probe and keeps a counted lease for each. acquire classifies a
 * request, registers playback at once and lets a probe wait for a slot until release or promote
 * pulses the waiters. A new playback asks surplus probes to stop, and a probe that lasts long
 * enough may move to the playback counters. release undoes the lease's counts and records short
 * starts, the history by which classify later recognises a scanning client. Each acquired lease
 * has to be released, or its counts stay.
 */
#include "streaming/admission/stream_admission.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/clock.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/bool_text.h"
#include "streaming/http/request.h"
#include "streaming/http/request_origin.h"
#include "streaming/streamer/stream_rules.h"

namespace qv::streaming::admission {

namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

constexpr std::string_view kRejectedText = "Probe media server limitato per lasciare spazio a play e seek";
constexpr std::int64_t kTailSniffFloor = 8388608;

// Entries have to be lower case, since is_media_server searches for them in a lower-cased user
// agent.
constexpr std::array<std::string_view, 6> kMediaServerMarkers = {
    "emby", "jellyfin", "ffmpeg", "ffprobe", "lavf", "libavformat"};

// The usual extension of MIME types that do not begin with video/ or audio/ (those decide by prefix).
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kMimeExtensions = {{
    {"application/mp4", "mp4"},
    {"application/ogg", "ogg"},
    {"application/x-matroska", "mkv"},
    {"application/vnd.rn-realmedia", "ra"},
}};

enum class FileKind
{
    video,
    audio,
    other,
};

qv::log::Logger* logger()
{
    return qv::log::kept<"stream_admission">();
}

template <std::size_t N> bool contains(const std::array<std::string_view, N>& set, std::string_view value)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Drops one numeric part suffix of one to four digits, then takes what follows the last dot.
// "movie.mkv.001" becomes "movie.mkv" and yields "mkv"; "clip.mp4" stops counting at the "p", so
// nothing is cut. No dot or a trailing dot gives an empty string.
std::string file_extension(std::string_view file_name)
{
    std::string_view name = text::trim_ascii(file_name);
    // A part suffix (".001") is not the extension.
    std::size_t digits = 0;
    while (digits < name.size() && digits < 5 && is_digit(name[name.size() - 1 - digits]))
        ++digits;
    if (digits >= 1 && digits <= 4 && digits < name.size() && name[name.size() - 1 - digits] == '.')
        name.remove_suffix(digits + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size())
        return {};
    return text::to_lower_ascii(name.substr(dot + 1));
}

// Video wins over audio, and either the extension or the MIME type is enough: "song.mp3" sent as
// video/mp4 is video. The MIME table is consulted only when the name yields no extension.
FileKind file_kind(std::string_view file_name, std::string_view mime_type)
{
    const std::string mime = text::to_lower_ascii(text::trim_ascii(mime_type.substr(0, mime_type.find(';'))));
    std::string extension = file_extension(file_name);
    if (extension.empty()) {
        for (const auto& [type, usual] : kMimeExtensions) {
            if (type == mime)
                extension = std::string(usual);
        }
    }
    if (contains(VIDEO_EXTS, extension) || mime.rfind("video/", 0) == 0)
        return FileKind::video;
    if (contains(AUDIO_EXTS, extension) || mime.rfind("audio/", 0) == 0)
        return FileKind::audio;
    return FileKind::other;
}

bool is_media_server(std::string_view user_agent)
{
    const std::string lowered = text::to_lower_ascii(user_agent);
    return std::any_of(
        kMediaServerMarkers.begin(), kMediaServerMarkers.end(), [&lowered](std::string_view marker) {
            return lowered.find(marker) != std::string::npos;
        });
}

/// The first non-empty value decides: a true word marks a probe.
bool first_non_empty_is_true(const std::array<std::string_view, 2>& values)
{
    for (const auto value : values) {
        if (!text::trim_ascii(value).empty())
            return text::parse_bool(value).value_or(false);
    }
    return false;
}

// Erases a key when its count reaches zero, so the maps hold just the clients and channels with
// live leases. An unknown key is ignored.
void decrement(std::map<std::string, int>& counts, const std::string& key)
{
    const auto it = counts.find(key);
    if (it == counts.end())
        return;
    if (--it->second <= 0)
        counts.erase(it);
}

int count_of(const std::map<std::string, int>& counts, const std::string& key)
{
    const auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

double seconds(steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

} // namespace

const char* stream_kind_name(StreamKind kind)
{
    return kind == StreamKind::probe ? "probe" : "playback";
}

std::string client_key_from_request(const http::Request& request)
{
    const auto remote = text::trim_ascii(request.remote);
    return remote.empty() ? std::string("unknown") : std::string(remote);
}

AdmissionRequest admission_request(const http::Request& request)
{
    AdmissionRequest out;
    out.client_key = client_key_from_request(request);
    out.user_agent = std::string(request.header("User-Agent"));
    const std::string qv_probe = request.query_value("qv_probe").value_or("");
    const std::string probe = request.query_value("probe").value_or("");
    // Headers and query parameters are judged as separate pairs: a false header does not block a
    // true query value, but a false X-Quiverly-Probe does hide X-QV-Probe.
    out.explicit_probe =
        first_non_empty_is_true({request.header("X-Quiverly-Probe"), request.header("X-QV-Probe")}) ||
        first_non_empty_is_true({qv_probe, probe});
    out.loopback = http::is_loopback_request(request);
    return out;
}

bool is_internal_ffmpeg_request(const AdmissionRequest& request)
{
    const std::string agent = text::to_lower_ascii(request.user_agent);
    return request.loopback &&
           (agent.find("ffmpeg") != std::string::npos || agent.find("lavf") != std::string::npos);
}

StreamAdmissionRejected::StreamAdmissionRejected(const std::string& message, double retry_after)
    : std::runtime_error(message)
    , m_retry_after(std::max(1.0, retry_after))
{}

// The clock is held by reference, also by sleeping promotion tasks, so it must outlive both the
// controller and those tasks. The controller alone owns m_alive, so its destruction expires the
// weak pointers the tasks hold.
StreamAdmissionController::StreamAdmissionController(asio::any_io_executor executor,
                                                     Clock& clock,
                                                     AdmissionParameters parameters)
    : m_executor(std::move(executor))
    , m_clock(clock)
    , m_parameters(parameters)
    , m_alive(std::make_shared<bool>(true))
{}

StreamAdmissionController::~StreamAdmissionController() = default;

// Prunes the history as it reads, which is why classify is not const. With the defaults, short
// starts at 0, 10, 20, 30, 40 and 50 s mark the client; at 91 s the first has left the 90 s
// window, five remain and the mark is gone.
bool StreamAdmissionController::is_scanner(const std::string& client_key)
{
    const auto it = m_short_starts.find(client_key);
    if (it == m_short_starts.end())
        return false;
    auto& history = it->second;
    const auto oldest = m_clock.steady_now() - m_parameters.scanner_window;
    while (!history.empty() && history.front() < oldest)
        history.pop_front();
    if (history.empty()) {
        m_short_starts.erase(it);
        return false;
    }
    return static_cast<int>(history.size()) >= m_parameters.scanner_short_requests;
}

// The first matching test decides. An explicit probe mark wins whatever the user agent; after it,
// a request is playback unless a media server client with a scanning history asks for a range that
// looks like a sniff.
StreamKind StreamAdmissionController::classify(const AdmissionRequest& request, const StreamRequest& stream)
{
    if (request.explicit_probe)
        return StreamKind::probe;
    if (!is_media_server(request.user_agent))
        return StreamKind::playback;
    // A client that already holds a lease on this file, probe or playback, gets playback for its
    // next range and so does not wait for a slot.
    const std::string file_key = stream.channel_id + ":" + stream.message_id;
    for (const auto& [id, lease] : m_active) {
        if (lease->client_key == request.client_key && lease->file_key == file_key && !lease->released)
            return StreamKind::playback;
    }
    if (!is_scanner(request.client_key))
        return StreamKind::playback;

    const std::int64_t size = std::max<std::int64_t>(0, stream.file_size.value_or(0));
    const std::int64_t start = std::max<std::int64_t>(0, stream.start.value_or(0));
    // A missing or zero end is taken as start, which makes requested 1; an end below start is
    // raised to it, so requested is at least 1.
    std::int64_t end = stream.end.value_or(0);
    if (end == 0)
        end = start;
    end = std::max(end, start);
    const std::int64_t requested = end - start + 1;
    const std::int64_t sniff = m_parameters.sniff_max_bytes;
    // Header sniff: with the default limit, bytes 0 to 8388607 are 8388608 bytes and still match;
    // one more byte does not match here.
    if (start == 0 && requested > 0 && requested <= sniff)
        return StreamKind::probe;
    // Tail sniff, judged by the start alone. For a size of 100000000 and the default limit, a
    // start of 91611392 or later matches; a file no larger than the window matches at any start.
    if (size > 0 && start >= size - std::max(sniff, kTailSniffFloor))
        return StreamKind::probe;
    if (file_kind(stream.file_name, stream.mime_type) != FileKind::video && size > 0 &&
        size <= m_parameters.scanner_file_max_bytes && requested > 0 && requested < size)
        return StreamKind::probe;
    return StreamKind::playback;
}

bool StreamAdmissionController::should_emit_events(const AdmissionRequest& request) const
{
    return !is_internal_ffmpeg_request(request);
}

// All three limits must have room, and one active playback of any client switches all of them to
// the playback set. With the defaults, four probes leave room while idle (4 < 8), but once a
// playback starts a new probe waits until two have gone (2 < 3).
bool StreamAdmissionController::probe_slot_free(const std::string& client_key,
                                                const std::string& channel_key) const
{
    const bool playing = m_counters.playback_total > 0;
    const int total_limit =
        playing ? m_parameters.probe_max_active_playback : m_parameters.probe_max_active_idle;
    const int client_limit =
        playing ? m_parameters.probe_max_per_client_playback : m_parameters.probe_max_per_client_idle;
    const int channel_limit =
        playing ? m_parameters.probe_max_per_channel_playback : m_parameters.probe_max_per_channel_idle;
    return m_counters.probe_total < total_limit &&
           count_of(m_counters.probes_by_client, client_key) < client_limit &&
           count_of(m_counters.probes_by_channel, channel_key) < channel_limit;
}

// Adds the lease to m_active and the counters without checking a limit; acquire tests the probe
// limits first. release has to mirror the counts made here.
LeasePtr StreamAdmissionController::register_lease(const AdmissionRequest& request,
                                                   const StreamRequest& stream,
                                                   StreamKind kind)
{
    auto lease = std::make_shared<StreamAdmissionLease>();
    lease->lease_id = m_next_lease_id++;
    lease->kind = kind;
    lease->original_kind = kind;
    lease->source = stream.source.empty() ? std::string("stream") : stream.source;
    lease->client_key = request.client_key.empty() ? std::string("unknown") : request.client_key;
    lease->channel_key = stream.channel_id;
    lease->file_key = stream.channel_id + ":" + stream.message_id;
    lease->file_name = stream.file_name.empty() ? std::string("file") : stream.file_name;
    lease->start = stream.start;
    lease->end = stream.end;
    lease->file_size = stream.file_size;
    // The range is inclusive, so 0 to 1023 gives 1024. With start 100 and no end the sum is -99,
    // which is clamped to 0.
    lease->requested_size = std::max<std::int64_t>(0, stream.end.value_or(0) - stream.start.value_or(0) + 1);
    lease->user_agent = request.user_agent;
    lease->media_server = is_media_server(request.user_agent);
    lease->created_at = m_clock.steady_now();
    m_active.emplace(lease->lease_id, lease);

    auto& counters = m_counters;
    ++counters.active_total;
    ++counters.active_by_client[lease->client_key];
    if (kind == StreamKind::probe) {
        ++counters.probe_total;
        ++counters.probes_by_client[lease->client_key];
        ++counters.probes_by_channel[lease->channel_key];
        if (m_parameters.promote_after.count() > 0)
            start_promotion(lease);
    } else {
        ++counters.playback_total;
        ++counters.playbacks_by_client[lease->client_key];
    }
    return lease;
}

asio::awaitable<LeasePtr> StreamAdmissionController::acquire(AdmissionRequest request, StreamRequest stream)
{
    if (request.client_key.empty())
        request.client_key = "unknown";
    if (m_parameters.disabled)
        co_return register_lease(request, stream, StreamKind::playback);
    const StreamKind kind = classify(request, stream);
    // Fixed before the loop, so repeated wake-ups do not extend the total wait.
    const auto deadline = m_clock.steady_now() + m_parameters.probe_wait;
    for (;;) {
        // Nothing suspends between this test and register_lease, so on the single executor thread
        // no other coroutine can take the free slot in between. A woken probe comes back here
        // because others may have been woken for the same slot.
        if (kind == StreamKind::playback || probe_slot_free(request.client_key, stream.channel_id)) {
            auto lease = register_lease(request, stream, kind);
            if (kind == StreamKind::probe) {
                const int limit = m_counters.playback_total > 0 ? m_parameters.probe_max_active_playback
                                                                : m_parameters.probe_max_active_idle;
                logger()->info(
                    "Probe media server ammesso source={} ip={} active_probe={}/{} playback={} file={}",
                    lease->source,
                    lease->client_key,
                    m_counters.probe_total,
                    limit,
                    m_counters.playback_total,
                    lease->file_name);
            } else {
                preempt_for(lease);
            }
            co_return lease;
        }
        const auto now = m_clock.steady_now();
        bool woken = false;
        if (now < deadline)
            woken = co_await m_changed.wait_for(m_clock, deadline - now);
        if (!woken)
            throw StreamAdmissionRejected(std::string(kRejectedText), m_parameters.retry_after_seconds);
    }
}

// Asks surplus probes to stop, oldest lease first. to_cancel is the largest excess over the total
// or per-client limit: with five probes, four from one client, and both limits at 3, it is max(2,
// 1) = 2. Counters stay as they are until the leases are released.
void StreamAdmissionController::preempt_for(const LeasePtr& playback)
{
    int to_cancel = std::max(0, m_counters.probe_total - m_parameters.probe_max_active_playback);
    for (const auto& [client, probes] : m_counters.probes_by_client)
        to_cancel = std::max(to_cancel, probes - m_parameters.probe_max_per_client_playback);
    int cancelled = 0;
    for (const auto& [id, lease] : m_active) {
        if (cancelled >= to_cancel)
            break;
        if (lease->kind != StreamKind::probe || lease->cancel_requested ||
            lease->file_key == playback->file_key)
            continue;
        // Set even when no task is attached yet; attach_task reads it and cancels the task on
        // arrival.
        lease->cancel_requested = true;
        // The callback must not release a lease synchronously, since release erases from m_active
        // while this loop iterates over it.
        if (lease->task && lease->task->running && lease->task->running())
            lease->task->cancel();
        ++cancelled;
        logger()->info(
            "Probe preempted per priorita playback source={} ip={} file={} cancel={}/{} probe={}/{}",
            lease->source,
            lease->client_key,
            lease->file_name,
            cancelled,
            to_cancel,
            m_counters.probe_total,
            m_parameters.probe_max_active_playback);
    }
}

// Closes the gap between acquire and the attaching of the task: a preemption in that time left
// cancel_requested set, and a running task is then cancelled as soon as it arrives. For a null,
// released or unknown lease the handle is dropped.
void StreamAdmissionController::attach_task(const LeasePtr& lease, StreamTaskHandle task)
{
    if (!lease || lease->released || m_active.count(lease->lease_id) == 0)
        return;
    lease->task = std::move(task);
    if (lease->cancel_requested && lease->task->running && lease->task->running()) {
        lease->task->cancel();
        logger()->info("Probe preempted prima dell'avvio task source={} ip={} file={}",
                       lease->source,
                       lease->client_key,
                       lease->file_name);
    }
}

void StreamAdmissionController::start_promotion(const LeasePtr& lease)
{
    lease->promotion = std::make_shared<asio::cancellation_signal>();
    lease->promotion_pending = true;
    const std::weak_ptr<bool> alive = m_alive;
    // The lambda captures nothing and takes everything as parameters, which live in the coroutine
    // frame; captures would die with the local closure when this method returns, while the
    // coroutine still sleeps.
    auto task = [](StreamAdmissionController* self,
                   std::weak_ptr<bool> controller_alive,
                   LeasePtr held,
                   Clock& clock,
                   std::chrono::milliseconds age) -> asio::awaitable<void> {
        co_await clock.sleep_for(age);
        if (controller_alive.lock())
            self->promote(held);
    };
    // The completion handler holds the lease and the signal, so the slot stays valid until the
    // coroutine has ended. It ignores the exception_ptr, so a cancelled sleep ends quietly.
    asio::co_spawn(
        m_executor,
        task(this, alive, lease, m_clock, m_parameters.promote_after),
        asio::bind_cancellation_slot(lease->promotion->slot(),
                                     [held = lease, signal = lease->promotion](std::exception_ptr) {
                                         held->promotion_pending = false; // cancelled or done
                                     }));
}

// Runs at most once per lease: a probe refused here is not tried again and stays a probe until
// release.
void StreamAdmissionController::promote(const LeasePtr& lease)
{
    lease->promotion_pending = false;
    if (lease->released || lease->kind != StreamKind::probe || m_active.count(lease->lease_id) == 0)
        return;
    // The lease itself is in both counts, so the default client limit of 1 means it must be the
    // client's only probe, and the global limit of 2 allows one other probe elsewhere.
    const int client_probes = count_of(m_counters.probes_by_client, lease->client_key);
    if (m_counters.probe_total > m_parameters.promote_max_global_active ||
        client_probes > m_parameters.promote_max_client_active || is_scanner(lease->client_key)) {
        logger()->debug(
            "Probe non promosso per raffica scanner source={} ip={} file={} probe_client={} probe_total={}",
            lease->source,
            lease->client_key,
            lease->file_name,
            client_probes,
            m_counters.probe_total);
        return;
    }
    // Counts and kind change together with no suspension between, because release picks the
    // counters to lower by the current kind. active_total and active_by_client do not change.
    --m_counters.probe_total;
    decrement(m_counters.probes_by_client, lease->client_key);
    decrement(m_counters.probes_by_channel, lease->channel_key);
    lease->kind = StreamKind::playback;
    lease->promoted = true;
    ++m_counters.playback_total;
    ++m_counters.playbacks_by_client[lease->client_key];
    logger()->info("Probe promosso a playback source={} ip={} file={} dopo {:.1f}s",
                   lease->source,
                   lease->client_key,
                   lease->file_name,
                   seconds(m_clock.steady_now() - lease->created_at));
    wake_waiters();
}

void StreamAdmissionController::release(const LeasePtr& lease)
{
    if (!lease || lease->released)
        return;
    if (lease->promotion_pending && lease->promotion) {
        lease->promotion_pending = false;
        // Ends the sleeping promotion task; terminal is the cancellation type a co_spawn coroutine
        // reacts to by default.
        lease->promotion->emit(asio::cancellation_type::terminal);
    }
    const auto now = m_clock.steady_now();
    const auto duration = now - lease->created_at;
    const auto it = m_active.find(lease->lease_id);
    if (it == m_active.end()) {
        lease->released = true;
        wake_waiters();
        return;
    }
    m_active.erase(it);
    auto& counters = m_counters;
    counters.active_total = std::max(0, counters.active_total - 1);
    decrement(counters.active_by_client, lease->client_key);
    // Goes by the current kind, so a promoted probe is taken off the playback counters.
    if (lease->kind == StreamKind::probe) {
        counters.probe_total = std::max(0, counters.probe_total - 1);
        decrement(counters.probes_by_client, lease->client_key);
        decrement(counters.probes_by_channel, lease->channel_key);
    } else {
        counters.playback_total = std::max(0, counters.playback_total - 1);
        decrement(counters.playbacks_by_client, lease->client_key);
    }
    lease->released = true;

    // original_kind is used so that a promoted probe still counts: with the defaults, one promoted
    // at 8 s and released after 10 s is a short start, as 10 <= 12. A missing start counts as byte
    // 0.
    const bool short_start =
        lease->start.value_or(0) == 0 && duration <= m_parameters.short_request &&
        (lease->original_kind == StreamKind::probe || (lease->media_server && lease->requested_size > 0));
    if (short_start) {
        auto& history = m_short_starts[lease->client_key];
        history.push_back(now);
        const auto oldest = now - m_parameters.scanner_window;
        while (!history.empty() && history.front() < oldest)
            history.pop_front();
    }
    wake_waiters();
}

// Callers update the counters first. The pulse hands over no slot; each woken probe tests the
// limits again in acquire.
void StreamAdmissionController::wake_waiters()
{
    m_changed.set(); // every waiter is woken and told so before it resumes
    m_changed.clear();
}

void StreamAdmissionController::note_reader(const LeasePtr& lease,
                                            const std::string& session_key,
                                            const std::string& reader)
{
    if (!lease || lease->released)
        return;
    if (!session_key.empty())
        lease->session_key = session_key;
    if (!reader.empty() && std::find(lease->readers.begin(), lease->readers.end(), reader) == lease->readers.end())
        lease->readers.push_back(reader);
}

StreamAdmissionController::Snapshot StreamAdmissionController::snapshot() const
{
    // Order matters: Snapshot lists playback before probe, Counters the reverse, and three ints
    // compile in any order.
    return {m_counters.active_total, m_counters.playback_total, m_counters.probe_total};
}

std::vector<LeasePtr> StreamAdmissionController::active_for_client(const std::string& client_key) const
{
    std::vector<LeasePtr> leases;
    for (const auto& [id, lease] : m_active) {
        if (lease->client_key == client_key)
            leases.push_back(lease);
    }
    return leases;
}

std::shared_ptr<StreamAdmissionController> AdmissionDesk::for_executor(const asio::any_io_executor& executor)
{
    std::lock_guard lock(m_mutex);
    // A different executor replaces the controller: the new one starts with no leases, counts or
    // scan history. The old one lives on while a caller still holds it.
    if (!m_controller || m_executor != executor) {
        m_controller = std::make_shared<StreamAdmissionController>(executor, m_clock);
        m_executor = executor;
    }
    return m_controller;
}

void AdmissionDesk::release(const LeasePtr& lease)
{
    if (!lease)
        return;
    try {
        // The lock is held through the call, so for_executor cannot replace the controller in the
        // middle of a release.
        std::lock_guard lock(m_mutex);
        if (m_controller)
            m_controller->release(lease);
    } catch (const std::exception& e) {
        qv::log::get("server")->debug("Release stream admission fallita: {}", e.what());
    }
}

} // namespace qv::streaming::admission
