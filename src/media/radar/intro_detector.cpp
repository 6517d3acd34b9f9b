/*
 * Estimates where an episode's intro starts and ends and returns the answer as a JSON record with
 * a status, a confidence and the evidence behind it. One detector guesses from the duration alone;
 * the other decodes audio from a local file, or else from the stream server, and falls back to
 * that same guess, with a reason, when it gets no audio. Audio passes through a temporary WAV into
 * two-second energy windows, then through estimate_intro_from_energy and candidate_from_energies
 * into a record. A doubtful fast answer can lead to a second decode further into the episode, and
 * only one of the two records is returned. Detector threads share the short memory of which
 * servers answered, kept under a mutex.
 */
#include "media/radar/intro_detector.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <numeric>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/http/http_client.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/process_runner.h"
#include "base/text/ascii.h"
#include "media/radar/energy_probe.h"
#include "media/radar/wav_windows.h"
#include "storage/data_root.h"
#include "storage/media/skip_intro_store.h"

namespace qv::media::radar {

namespace fs = std::filesystem;
using storage::media::round3;
using storage::media::skip_intro_real;
using storage::media::skip_intro_text;

namespace {

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

constexpr std::chrono::seconds kServerMemory{10};
constexpr std::chrono::milliseconds kServerCheckTimeout{1500};

// The same limit judges guesses and audio answers: the guess's 0.45 is "low_confidence" and its
// 0.72 is "detected".
std::string status_for(double confidence)
{
    return confidence >= 0.7 ? "detected" : "low_confidence";
}

// A skip end of 0 is taken as not set, and the intro's end is used in its place.
double record_end(const Record& r)
{
    const double skip = skip_intro_real(r, "skip_end_s");
    return skip != 0 ? skip : skip_intro_real(r, "intro_end_s");
}

bool flag(const Record& job, const char* key)
{
    const auto it = job.find(key);
    return it != job.end() && qv::json::switch_value(*it);
}

// The skip bounds repeat the intro bounds, so callers pass one span. Times and confidence are
// rounded here, which lets callers hand over raw values.
Record record_of(std::string status,
                 std::string method,
                 std::string version,
                 double start,
                 double end,
                 double confidence,
                 std::int64_t request_count,
                 double analyzed,
                 Record evidence)
{
    Record r = Record::object();
    r["status"] = std::move(status);
    r["method"] = std::move(method);
    r["version"] = std::move(version);
    r["intro_start_s"] = round3(start);
    r["intro_end_s"] = round3(end);
    r["skip_start_s"] = round3(start);
    r["skip_end_s"] = round3(end);
    r["confidence"] = round3(confidence);
    r["request_count"] = request_count;
    r["bytes_downloaded"] = 0;
    r["analyzed_seconds"] = round3(analyzed);
    r["evidence"] = std::move(evidence);
    return r;
}

/// The job's media id: `media_id`, else `episode_id`.
std::int64_t media_id_of(const Record& job)
{
    const auto id = storage::media::skip_intro_int(job, "media_id");
    return id > 0 ? id : storage::media::skip_intro_int(job, "episode_id");
}

/// The scheme, location and "/" of a URL, the unspecified host replaced by loopback; empty without a
/// location.
std::string root_url_of(const std::string& url)
{
    std::string scheme = "http";
    std::string_view rest = url;
    if (const auto colon = rest.find("://"); colon != std::string_view::npos) {
        scheme = std::string(rest.substr(0, colon));
        rest.remove_prefix(colon + 3);
    } else if (rest.rfind("//", 0) == 0) {
        rest.remove_prefix(2);
    } else {
        return {};
    }
    std::string location(rest.substr(0, rest.find_first_of("/?#")));
    if (location.empty())
        return {};
    // Keep the port of an unspecified address, ask loopback.
    std::string port;
    std::string host = location;
    // A bracketed IPv6 host has colons of its own, so its port is looked for after the bracket:
    // "[::]:8083" splits into "[::]" and ":8083".
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close != std::string::npos) {
            port = host.substr(close + 1);
            host = host.substr(0, close + 1);
        }
    } else if (const auto c = host.rfind(':'); c != std::string::npos) {
        port = host.substr(c);
        host = host.substr(0, c);
    }
    if (host == "0.0.0.0" || host == "[::]" || host == "::")
        location = "127.0.0.1" + port;
    return (scheme.empty() ? std::string("http") : scheme) + "://" + location + "/";
}

// Only a 2xx answer counts, so a server that replies 404 on its root is treated as down. The short
// limits matter because server_looks_available holds its lock during this call.
bool default_probe(const std::string& root)
{
    http::ClientOptions options;
    options.connect_timeout = kServerCheckTimeout;
    options.total_timeout = kServerCheckTimeout;
    options.max_body_bytes = 64 * 1024;
    http::HttpClient client(options);
    auto answer = client.get(root);
    return answer.ok() && answer.value().status >= 200 && answer.value().status <= 299;
}

} // namespace

// Finds the intro's end as the first quiet pair of windows that follows a loud stretch, then walks
// back from it to find the start. Window i covers the two seconds from 2i. Example: 90 windows, 0
// to 29 at 100, 30 and 31 at 30, the rest at 80. The quiet limit is about 92, so i = 30 is the
// first quiet pair; the 12 windows before it average 100, above 80 * 1.08 = 86.4, so the end is 60
// s. No quiet pair lies before it, so the start is 0, and the confidence is 0.62 + 0.28 * 0.7 =
// 0.816.
IntroEstimate
estimate_intro_from_energy(const std::vector<double>& energies, double duration, double max_relative_end_s)
{
    const std::size_t n = energies.size();
    if (n < 2) // no second window to look at: nothing to place
        return {};
    // A copy is sorted because the scans below need the energies in time order.
    std::vector<double> sorted = energies;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[n / 2];
    const double low = sorted[std::min(n - 1, std::size_t(double(n) * 0.35))];
    // Both limits follow the episode's own level. With a median and a 35% value of 80, quiet is
    // the larger of 57.6 and 92, and loud is 92 * 1.18, about 108.6. The floor of 1.0 keeps the
    // quiet limit above zero for silent audio.
    const double quiet = std::max({1.0, median * 0.72, low * 1.15});
    const double loud = std::max(quiet * 1.18, median * 0.95);
    // A maximum of 0 means 180 s, and no cap goes under 45 s. The 82 s set next is the answer when
    // no quiet pair turns up at all.
    const double end_cap = std::max(45.0, max_relative_end_s == 0 ? 180.0 : max_relative_end_s);
    double end = std::min(82.0, end_cap);
    const std::size_t index_limit = std::max<std::size_t>(16, std::size_t(end_cap / 2));

    bool found = false;
    std::optional<std::size_t> fallback;
    // Starting at window 15 means no end before 30 s is looked for. The bound i + 2 < n keeps
    // energies[i + 1] inside the vector.
    for (std::size_t i = 15; i + 2 < n && i < index_limit; ++i) {
        if (!(energies[i] <= quiet && energies[i + 1] <= quiet))
            continue;
        // The first quiet pair is remembered even without a loud stretch before it; it gives the
        // end if no later pair qualifies.
        if (!fallback)
            fallback = i;
        const std::size_t from = i >= 12 ? i - 12 : 0;
        std::size_t loud_count = 0;
        double sum = 0;
        for (std::size_t k = from; k < i; ++k) {
            loud_count += energies[k] >= loud ? 1 : 0;
            sum += energies[k];
        }
        const double mean = i > from ? sum / double(i - from) : 0.0;
        // Either sign is enough: three loud windows among the 12 before the pair (24 s), or a mean
        // at least 8% above the median.
        if (loud_count >= 3 || mean >= median * 1.08) {
            end = 2.0 * double(i);
            found = true;
            break;
        }
    }
    if (!found && fallback)
        end = 2.0 * double(*fallback);
    // Short episodes get a tighter limit: 300 s allows an end at 36 s at most, and 100 s allows 24
    // s.
    if (duration > 0 && duration < 600)
        end = std::min(end, std::max(24.0, duration * 0.12));
    end = std::clamp(end, 20.0, end_cap);
    // The lower bound of 1 keeps the unsigned end_index - 1 from wrapping; the upper one keeps the
    // index inside the vector when the end lies past the decoded audio. The early return for n < 2
    // makes the two bounds valid.
    const std::size_t end_index = std::clamp<std::size_t>(std::size_t(end / 2), 1, n - 1);

    std::size_t start_index = 0;
    std::size_t run = 0;
    // Walks back to the nearest two quiet windows in a row and starts just after them: with
    // windows 9 and 10 quiet, the run reaches 2 at j = 9 and the start is window 11, or 22 s. The
    // loop stops before 0, since an unsigned j can't go below it. Without such a pair the start
    // stays 0.
    for (std::size_t j = std::max<std::size_t>(1, end_index - 1); j >= 1; --j) {
        run = energies[j] <= quiet ? run + 1 : 0;
        if (run >= 2) {
            start_index = std::min(end_index - 1, j + 2);
            break;
        }
    }
    double start = 2.0 * double(start_index);
    // A span under 20 s is replaced by the 75 s before the end: 90 to 100 becomes 25 to 100, while
    // an end at 60 starts at 0.
    if (end - start < 20)
        start = std::max(0.0, end - 75);

    const double largest = sorted.back();
    const double smallest = sorted.front();
    // The spread is 0 for flat audio and nears 1 when the quietest window is almost silent. The
    // divisor is at least 1, so all-zero energies don't divide by zero.
    const double spread = (largest - smallest) / std::max(1.0, largest);
    double confidence = std::clamp(0.62 + 0.28 * spread, 0.55, 0.86);
    // An end without a loud stretch before it stays under the 0.82 that should_probe_deep asks
    // for, so an episode of 600 s or more, or of unknown length, qualifies for the deep probe.
    if (!found)
        confidence = std::min(confidence, 0.76);
    return {round3(start), round3(end), round3(confidence)};
}

// Turns an estimate relative to the decoded window into episode times by adding the offset, and
// wraps it in a record. An offset above 0 marks the deep window and changes how the start is
// chosen.
Record candidate_from_energies(const std::vector<double>& energies, double duration, const CandidateParams& p)
{
    const double offset = std::max(0.0, p.offset_seconds);
    // One window can't be estimated. detect_from_source looks for the "fallback_required" status
    // set here and then returns without a deep probe.
    if (energies.size() < 2) {
        Record evidence = {{"mode", "too-short"},
                           {"source", p.source_label},
                           {"probe", p.probe},
                           {"energy_windows", energies.size()},
                           {"offset_seconds", round3(offset)},
                           {"doubt_isolated", true},
                           {"reason", "audio troppo breve per l'analisi"}};
        return record_of("fallback_required",
                         p.method,
                         p.version,
                         0,
                         0,
                         0,
                         p.request_count,
                         2.0 * double(energies.size()),
                         std::move(evidence));
    }
    const auto est = estimate_intro_from_energy(energies, duration, p.max_relative_end_s);
    const double rel_start = std::max(0.0, est.start_s);
    const double rel_end = std::max(est.end_s, rel_start + 1);
    const double intro_end = offset + rel_end;
    // A window read from the beginning always starts the skip at 0; the start that the energies
    // suggested is kept only in the evidence as relative_start_s.
    double intro_start = offset == 0 ? 0.0 : offset + rel_start;
    std::string policy = "detected-from-start";
    double confidence = est.confidence;
    if (offset > 0) {
        // A start at the window's edge may only reflect where decoding began, and a span of 20 s
        // or less is too short, so both use the 75 s before the end. With offset 180, a relative 2
        // to 100 ends at 280 and starts at 205; the start never goes before the offset. A relative
        // 40 to 80 keeps its own start and gives 220 to 260.
        if (rel_start <= 4 || intro_end - intro_start <= 20) {
            intro_start = std::max(offset, intro_end - 75);
            policy = "deep-window-backoff-75s";
        } else {
            intro_start = std::max(offset, std::min(intro_start, intro_end - 20));
            policy = "deep-window-energy-start";
        }
        // A deep answer gives up 0.03, so 0.816 becomes 0.786, and never drops under 0.55.
        confidence = std::max(0.55, confidence - 0.03);
    }
    Record evidence = {{"mode", p.method},
                       {"source", p.source_label},
                       {"probe", p.probe},
                       {"audio", "mono 16kHz"},
                       {"window_seconds", 2},
                       {"energy_windows", energies.size()},
                       {"offset_seconds", round3(offset)},
                       {"relative_start_s", round3(rel_start)},
                       {"relative_end_s", round3(rel_end)},
                       {"start_policy", policy},
                       {"no_full_download", true}};
    // The status is chosen from the rounded confidence, the value the record stores, so the two
    // agree around 0.7.
    return record_of(status_for(round3(confidence)),
                     p.method,
                     p.version,
                     intro_start,
                     intro_end,
                     confidence,
                     p.request_count,
                     p.analyzed_seconds,
                     std::move(evidence));
}

// The order of the tests matters: force is looked at before the short-episode rule and so
// overrides it from 360 s up. A 400 s episode is probed only when forced; a 300 s one is not
// probed even then.
bool should_probe_deep(const Record& fast, double duration, bool force)
{
    if (!fast.is_object() || fast.empty())
        return false;
    if (force && (duration <= 0 || duration >= 360))
        return true;
    if (duration > 0 && duration < 600)
        return false;
    const double end = record_end(fast);
    // Besides low confidence, an end close to either edge of what the fast window can give is
    // doubted. A confidence of 0.816 is already enough to probe.
    return skip_intro_real(fast, "confidence") < 0.82 || end >= 165 || end <= 35;
}

bool prefer_deep_candidate(const Record& fast, const Record& deep)
{
    // The deep answer wins only if it ends more than 45 s later and is nearly as sure. Against a
    // fast 0.86 ending at 60 s it needs 0.78 and an end after 105 s; against 0.816 the 0.74 floor
    // applies.
    const double deep_confidence = skip_intro_real(deep, "confidence");
    return deep_confidence >= 0.74 && record_end(deep) > record_end(fast) + 45 &&
           deep_confidence >=
               std::max(0.74, round3(skip_intro_real(fast, "confidence") - 0.08)); // 3 decimals, as stored
}

// Copies only the listed fields that are present, and at most eight sample ids, so that the
// evidence stays small however large the profile is.
Record compact_season_profile(const Record& profile)
{
    Record out = Record::object();
    if (!profile.is_object())
        return out;
    for (const char* key : {"state",
                            "sample_count",
                            "stable",
                            "rolling_stable",
                            "chaotic",
                            "should_force_deep_seed",
                            "suppress_deep_probe",
                            "start_spread_s",
                            "end_spread_s",
                            "recent_start_spread_s",
                            "recent_end_spread_s",
                            "rolling_start_spread_s",
                            "rolling_end_spread_s",
                            "avg_sample_confidence",
                            "min_sample_confidence"}) {
        if (const auto it = profile.find(key); it != profile.end())
            out[key] = *it;
    }
    if (const auto it = profile.find("sample_result_ids"); it != profile.end() && it->is_array()) {
        Record ids = Record::array();
        for (std::size_t i = 0; i < it->size() && i < 8; ++i)
            ids.push_back((*it)[i]);
        out["sample_result_ids"] = std::move(ids);
    }
    return out;
}

// ---- estimate ----

MockSkipIntroDetector::MockSkipIntroDetector(DetectorSetup setup)
    : m_setup(std::move(setup))
{}

Record MockSkipIntroDetector::detect(const Record& job)
{
    return detect_with_context(job, media_context(job));
}

Record MockSkipIntroDetector::detect_with_context(const Record& job, const Record& context)
{
    return estimate(job, context);
}

Record MockSkipIntroDetector::media_context(const Record& job) const
{
    auto context = storage::media::skip_intro_media_context(m_setup.media, media_id_of(job));
    // A failed read is only logged. The empty context lets the job go on to an answer instead of
    // ending in an error.
    if (!context) {
        logger()->debug("Contesto media del job non letto: {}", context.error().message);
        return Record::object();
    }
    return std::move(context).value();
}

// Guesses from the duration without reading any audio. The audio detector also ends here when it
// can't decode, and passes the reason, which is stored as fallback_reason.
Record
MockSkipIntroDetector::estimate(const Record& job, const Record& context, std::string_view reason) const
{
    const double duration = std::max(0.0, skip_intro_real(context, "duration"));
    const auto source = skip_intro_text(context, "source_path");
    const bool has_pair =
        !skip_intro_text(job, "channel_id").empty() && !skip_intro_text(job, "message_id").empty();
    const bool local = storage::local_media_file(source).has_value();
    // Without a channel and message pair or a local file there is nothing to play, so no span is
    // guessed and all the numbers are 0.
    if (!has_pair && !local)
        return record_of("fallback_required",
                         method(),
                         version(),
                         0,
                         0,
                         0,
                         0,
                         0,
                         Record{{"reason", "nessun riferimento streammabile o file locale"}});
    // A nominal figure, since nothing is decoded: the duration, or 480 when it is unknown or
    // longer.
    const double analyzed = duration > 0 && duration < 480 ? duration : 480;
    double end = 0;
    double confidence = 0;
    // 400 s gives an end at 48 s with 0.45, hence "low_confidence"; 1440 s gives 79.2 s with 0.72,
    // hence "detected". An unknown duration (0) takes the second branch and ends at 82 s.
    if (duration > 0 && duration < 600) {
        end = std::clamp(duration * 0.12, 20.0, 60.0);
        confidence = 0.45;
    } else {
        end = std::clamp(duration > 0 ? duration * 0.055 : 82.0, 55.0, 95.0);
        confidence = 0.72;
    }
    Record evidence = {{"mode", "mock"},
                       {"source", has_pair ? "telegram-range" : "local-file"},
                       {"max_probe_seconds", 480},
                       {"no_full_download", true}};
    if (!reason.empty())
        evidence["fallback_reason"] = std::string(reason);
    return record_of(
        status_for(confidence), method(), version(), 0, end, confidence, 0, analyzed, std::move(evidence));
}

// ---- audio ----

Record FfmpegAudioProbeDetector::detect_with_context(const Record& job, const Record& context)
{
    if (!find_on_path(m_setup.ffmpeg))
        return estimate(job, context, kReasonNoFfmpeg);
    const auto local = storage::local_media_file(skip_intro_text(context, "source_path"));
    if (!local) {
        // detect_http_stream replaces this reason when the server doesn't answer. With no channel
        // or message it returns without touching it, so the default must be set beforehand.
        std::string reason(kReasonNoAudio);
        if (auto answer = detect_http_stream(job, context, &reason))
            return std::move(*answer);
        return estimate(job, context, reason);
    }
    // ffprobe reads the duration while ffmpeg decodes the fast window: the window does not depend on it.
    auto probed = std::async(std::launch::async, [this, file = *local] { return ffprobe_duration(file); });
    const double given = std::max(0.0, skip_intro_real(context, "duration"));
    // get() empties the future, so this may be called only once; detect_from_source does so after
    // the fast decode. A result of 0 from ffprobe means unknown and gives way to the context's
    // duration.
    const auto duration = [&probed, given] {
        const double value = probed.get();
        return value > 0 ? value : given;
    };
    ProbeOptions options;
    options.force_deep_probe = flag(job, "skip_intro_force_deep_probe");
    options.suppress_deep_probe = flag(job, "skip_intro_suppress_deep_probe");
    if (const auto it = job.find("skip_intro_season_profile"); it != job.end() && it->is_object())
        options.season_profile = *it;
    auto answer = detect_from_source(local->string(), duration, options);
    if (probed.valid())
        probed.wait(); // a fast decode that failed never asked for it
    if (answer)
        return std::move(*answer);
    return estimate(job, context, kReasonNoAudio);
}

// Same analysis as for a local file, but the duration comes from the context alone and the server
// is checked first, so that ffmpeg isn't started against one that is down.
std::optional<Record>
FfmpegAudioProbeDetector::detect_http_stream(const Record& job, const Record& context, std::string* reason)
{
    const auto channel = skip_intro_text(job, "channel_id");
    const auto message = skip_intro_text(job, "message_id");
    if (channel.empty() || message.empty())
        return std::nullopt;
    const auto url = stream_url(channel, message);
    if (url.empty() || !server_looks_available(url)) {
        if (reason != nullptr)
            *reason = kReasonServerDown;
        return std::nullopt;
    }
    ProbeOptions options;
    options.method = "ffmpeg-http";
    options.version = "ffmpeg-http-v1";
    options.source_label = "quiverly-stream";
    // The fast decode counts as one request; a deep probe raises it to two.
    options.request_count = 1;
    options.force_deep_probe = flag(job, "skip_intro_force_deep_probe");
    options.suppress_deep_probe = flag(job, "skip_intro_suppress_deep_probe");
    if (const auto it = job.find("skip_intro_season_profile"); it != job.end() && it->is_object())
        options.season_profile = *it;
    auto answer = detect_from_source(url, std::max(0.0, skip_intro_real(context, "duration")), options);
    if (!answer && reason != nullptr)
        *reason = kReasonNoAudio;
    return answer;
}

std::optional<Record> FfmpegAudioProbeDetector::detect_from_source(const std::string& source,
                                                                   double duration,
                                                                   const ProbeOptions& o)
{
    return detect_from_source(
        source, [duration] { return duration; }, o);
}

// Runs the fast window, then the deep one if the first answer leaves doubt, and writes into the
// evidence what was tried. An empty result means that the fast decode gave no windows, which sends
// both callers to the guess.
std::optional<Record> FfmpegAudioProbeDetector::detect_from_source(
    const std::string& source, const std::function<double()>& duration_after_fast, const ProbeOptions& o)
{
    // A file shorter than the fast window is read whole either way: decoding up to the window's full
    // length gives the same audio as decoding up to the file's duration.
    const auto fast_windows =
        extract_energy_windows(source, std::max(45.0, o.max_fast_seconds), 0, o.max_fast_seconds);
    if (fast_windows.empty())
        return std::nullopt;
    // Asked for only now, so that for a local file ffprobe can run alongside the decode above.
    const double duration = duration_after_fast();
    const double fast_length =
        std::max(45.0, duration > 0 ? std::min(o.max_fast_seconds, duration) : o.max_fast_seconds);
    CandidateParams fast_params;
    fast_params.offset_seconds = 0;
    fast_params.analyzed_seconds = fast_length;
    fast_params.method = o.method;
    fast_params.version = o.version;
    fast_params.source_label = o.source_label;
    fast_params.request_count = o.request_count;
    fast_params.probe = "fast";
    fast_params.max_relative_end_s = std::min(180.0, fast_length);
    Record answer = candidate_from_energies(fast_windows, duration, fast_params);
    if (answer["status"] == "fallback_required")
        return answer; // too short to say anything, deeper or not
    const bool deep = should_probe_deep(answer, duration, o.force_deep_probe);
    // This reference points into `answer` and is no longer valid once a deep record is moved over
    // it. The code after that move therefore looks the evidence up again.
    auto& evidence = answer["evidence"];
    // Suppression wins over the wish to probe, forced or not. The doubt is kept by holding the
    // confidence at 0.69, just under the 0.7 that counts as detected.
    if (deep && o.suppress_deep_probe) {
        const double confidence = std::min(skip_intro_real(answer, "confidence"), 0.69);
        answer["status"] = "low_confidence";
        answer["confidence"] = round3(confidence);
        evidence["doubt_isolated"] = true;
        evidence["deep_probe"] = {{"attempted", false},
                                  {"suppressed", true},
                                  {"would_have_probed", true},
                                  {"forced", o.force_deep_probe},
                                  {"reason", "chaotic-season"}};
    } else if (deep) {
        // The span is cut to what is left of the episode: starting at 180 with 300 s wanted, a 400
        // s episode gives 220. An unknown duration asks for the full span.
        const double deep_length =
            duration > 0 ? std::min(deep_probe_seconds, std::max(45.0, duration - deep_probe_start_s))
                         : deep_probe_seconds;
        // A count of 0 stays 0; only a source that already counts requests gains one.
        const std::int64_t deep_requests = o.request_count > 0 ? o.request_count + 1 : o.request_count;
        const auto deep_windows =
            extract_energy_windows(source, deep_length, deep_probe_start_s, deep_probe_seconds);
        if (deep_windows.size() >= 2) {
            CandidateParams p = fast_params;
            p.offset_seconds = deep_probe_start_s;
            p.analyzed_seconds = fast_length + deep_length;
            p.probe = "deep";
            // Relative to the deep window, as the estimator expects; candidate_from_energies adds
            // the offset afterwards.
            p.max_relative_end_s = deep_length;
            p.request_count = deep_requests;
            Record deep_record = candidate_from_energies(deep_windows, duration, p);
            const bool used = prefer_deep_candidate(answer, deep_record);
            Record summary = {{"attempted", true},
                              {"used", used},
                              {"forced", o.force_deep_probe},
                              {"confidence", deep_record["confidence"]},
                              {"skip_start_s", deep_record["skip_start_s"]},
                              {"skip_end_s", deep_record["skip_end_s"]}};
            if (used) {
                answer = std::move(deep_record);
            } else {
                // The fast answer stands, but the second read did take place, so its request and
                // its seconds are added.
                answer["request_count"] = deep_requests;
                answer["analyzed_seconds"] = round3(fast_length + deep_length);
            }
            answer["evidence"]["deep_probe"] = std::move(summary);
        } else {
            // Under two windows nothing can be estimated, for instance when the episode ends
            // before the deep start. The attempt is still recorded and counted.
            answer["request_count"] = deep_requests;
            answer["analyzed_seconds"] = round3(fast_length + deep_length);
            evidence["deep_probe"] = {{"attempted", true},
                                      {"available", false},
                                      {"used", false},
                                      {"forced", o.force_deep_probe},
                                      {"offset_seconds", deep_probe_start_s}};
        }
    } else if (o.suppress_deep_probe) {
        // The deep probe wasn't wanted anyway, so confidence and status stay as they are and only
        // the suppression is noted.
        evidence["deep_probe"] = {{"attempted", false},
                                  {"suppressed", true},
                                  {"would_have_probed", false},
                                  {"reason", "chaotic-season"}};
    }
    auto& final_evidence = answer["evidence"];
    final_evidence["force_deep_probe"] = o.force_deep_probe;
    final_evidence["suppress_deep_probe"] = o.suppress_deep_probe;
    if (o.season_profile.is_object() && !o.season_profile.empty())
        final_evidence["season_profile"] = compact_season_profile(o.season_profile);
    return answer;
}

std::string FfmpegAudioProbeDetector::stream_url(std::string_view channel_id,
                                                 std::string_view message_id) const
{
    std::string base =
        m_setup.stream_base_url.empty() ? std::string("http://localhost:8083") : m_setup.stream_base_url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return fmt::format("{}/{}?chid={}", base, message_id, channel_id);
}

// A steady clock keeps the server memory's expiry unaffected by changes to the system time.
std::chrono::steady_clock::time_point FfmpegAudioProbeDetector::now() const
{
    return m_setup.clock != nullptr ? m_setup.clock->steady_now() : std::chrono::steady_clock::now();
}

bool FfmpegAudioProbeDetector::server_looks_available(const std::string& url)
{
    const auto root = root_url_of(url);
    if (root.empty())
        return false;
    // Held across the check: the pool threads share one detector, and a server that answers is asked at
    // most once per memory span however many threads want it.
    const std::lock_guard lock(m_server_mutex);
    if (const auto it = m_server_memory.find(root); it != m_server_memory.end()) {
        if (it->second.first > now())
            return it->second.second;
        m_server_memory.erase(it);
    }
    const bool available = m_setup.probe_server ? m_setup.probe_server(root) : default_probe(root);
    // Only success is remembered, so a server that was down is asked again on the next call, while
    // one that answered is trusted for ten seconds.
    if (available)
        m_server_memory[root] = {now() + kServerMemory, true};
    return available;
}

// Returns 0 for every failure: program not found, time-out, non-zero exit or output that isn't a
// plain duration. The caller reads 0 as unknown.
double FfmpegAudioProbeDetector::ffprobe_duration(const fs::path& file) const
{
    const auto program = find_on_path(m_setup.ffprobe);
    if (!program)
        return 0;
    ChildSetup setup;
    setup.die_with_parent = true;
    auto run = run_program_capture(ffprobe_duration_argv(*program, file), setup, kFfprobeTimeout, 4096);
    if (!run || run.value().exit_code != 0)
        return 0;
    const auto text = std::string(text::trim_ascii(run.value().out));
    if (text.empty())
        return 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be a number, so "N/A" or "12.5 s" gives 0, as do infinite, NaN and
    // negative values.
    if (end != text.c_str() + text.size() || !std::isfinite(value) || value < 0)
        return 0;
    return value;
}

std::vector<double> FfmpegAudioProbeDetector::extract_energy_windows(const std::string& source,
                                                                     double seconds,
                                                                     double start_seconds,
                                                                     std::optional<double> max_seconds) const
{
    const auto program = find_on_path(m_setup.ffmpeg);
    if (!program)
        return {};
    const auto plan = decode_plan(source, seconds, start_seconds, max_seconds);
    std::error_code ec;
    const fs::path folder = m_setup.temp_dir.empty() ? fs::temp_directory_path(ec) : m_setup.temp_dir;
    fs::create_directories(folder, ec);
    std::string name = (folder / "probe-XXXXXX.wav").string();
    // mkstemps fills in the X's inside `name` and creates the file, so threads sharing the folder
    // get different files. The 4 is the length of ".wav". The descriptor isn't needed, because
    // ffmpeg opens the file by name.
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) {
        logger()->debug("File WAV temporaneo non creato in {}", folder.string());
        return {};
    }
    ::close(fd);
    const fs::path wav(name);
    std::vector<double> windows;
    ChildSetup setup;
    setup.die_with_parent = true;
    auto run = run_program_capture(
        ffmpeg_energy_argv(*program, source, plan, wav), setup, ffmpeg_timeout(plan), 64 * 1024);
    // Windows are read only after exit code 0, so a partly written WAV is never analysed. Every
    // failure returns an empty list.
    if (run && run.value().exit_code == 0)
        windows = wav_rms_windows(wav, 2.0);
    else if (!run)
        logger()->debug("ffmpeg non completato: {}", run.error().message);
    // Reached after success and failure alike, and only once the windows have been read, so no WAV
    // stays behind.
    fs::remove(wav, ec);
    return windows;
}

} // namespace qv::media::radar
