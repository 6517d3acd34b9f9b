#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/media/media_db.h"
#include "storage/media/skip_intro_rules.h"

namespace qv {
class Clock;
}

// Where an episode's intro ends, from the loudness of the first minutes of its audio: loud music, then a
// quieter stretch where the episode proper begins. A fast probe decodes at most the first 180 s; a deep
// probe, only for a doubtful fast answer or a season that asks for it, at most 300 s from 180 s. The
// audio is the episode's local file, else the application's own stream server. The steps are free
// functions so they can be checked without a decoder.
namespace qv::media::radar {

using Record = storage::media::SkipRecord;

/// The version of a run whose detector names none.
inline constexpr std::string_view DETECTOR_VERSION = "mock-v1";
/// The texts an estimate carries in evidence `fallback_reason`: why no audio was measured.
inline constexpr std::string_view kReasonNoFfmpeg = "ffmpeg non trovato.";
inline constexpr std::string_view kReasonServerDown = "server stream non raggiungibile.";
inline constexpr std::string_view kReasonNoAudio = "nessun audio decodificato.";

struct IntroEstimate
{
    double start_s = 0;
    double end_s = 82;
    double confidence = 0.55;
};

/// The intro inside one probe from its 2-second window energies (window i covers 2i..2i+2 s).
[[nodiscard]] IntroEstimate estimate_intro_from_energy(const std::vector<double>& energies,
                                                       double duration,
                                                       double max_relative_end_s = 180);

struct CandidateParams
{
    double offset_seconds = 0;
    double analyzed_seconds = 0;
    std::string method = "ffmpeg-lite";
    std::string version = "ffmpeg-lite-v1";
    std::string source_label = "local-file";
    std::int64_t request_count = 0;
    std::string probe = "fast";
    double max_relative_end_s = 180;
};

/// The detection record of one probe's energies. Fewer than two windows cannot be analysed: a
/// `fallback_required` record with evidence `mode` "too-short".
[[nodiscard]] Record
candidate_from_energies(const std::vector<double>& energies, double duration, const CandidateParams& params);

/// Whether a fast answer asks for the deep probe.
[[nodiscard]] bool should_probe_deep(const Record& fast, double duration, bool force);
/// Whether the deep answer replaces the fast one.
[[nodiscard]] bool prefer_deep_candidate(const Record& fast, const Record& deep);
/// The season profile's keys an answer's evidence keeps (at most 8 sample result ids).
[[nodiscard]] Record compact_season_profile(const Record& profile);

/// What the radar asks of a detector. One object serves every pool thread of a run: detect keeps no
/// per-call state in it.
class IntroDetector
{
public:
    virtual ~IntroDetector() = default;
    /// The detection record of a job (never empty).
    [[nodiscard]] virtual Record detect(const Record& job) = 0;
    [[nodiscard]] virtual std::string method() const = 0;
    [[nodiscard]] virtual std::string version() const = 0;
};

struct DetectorSetup
{
    storage::media::MediaDb media;
    /// The public prefix of stream links; empty: "http://localhost:8083".
    std::string stream_base_url;
    /// The server memory's time; none: the system clock.
    Clock* clock = nullptr;
    /// Where the decoded WAVs go; empty: the system's temporary folder.
    std::filesystem::path temp_dir;
    std::string ffmpeg = "ffmpeg";
    std::string ffprobe = "ffprobe";
    /// Whether the server's root URL answers 2xx; none: GET with a 1.5 s time-out.
    std::function<bool(const std::string& root_url)> probe_server;
};

/// The fixed estimate from the duration, no decoding. Its evidence `mode` is "mock": nothing was measured.
class MockSkipIntroDetector : public IntroDetector
{
public:
    explicit MockSkipIntroDetector(DetectorSetup setup = {});

    [[nodiscard]] Record detect(const Record& job) override;

    [[nodiscard]] std::string method() const override { return "mock"; }

    [[nodiscard]] std::string version() const override { return std::string(DETECTOR_VERSION); }

    /// detect with the media context given (the `media_items` fields of the job's episode).
    [[nodiscard]] virtual Record detect_with_context(const Record& job, const Record& context);
    /// The job's media context from the media database (empty on any failure).
    [[nodiscard]] Record media_context(const Record& job) const;
    /// The estimate, its evidence naming `reason` when one is given.
    [[nodiscard]] Record
    estimate(const Record& job, const Record& context, std::string_view reason = {}) const;

protected:
    DetectorSetup m_setup;
};

/// Audio-energy detection from a local file or the stream, falling back to the estimate of its base.
class FfmpegAudioProbeDetector : public MockSkipIntroDetector
{
public:
    static constexpr double fast_probe_seconds = 180;
    static constexpr double deep_probe_start_s = 180;
    static constexpr double deep_probe_seconds = 300;

    using MockSkipIntroDetector::MockSkipIntroDetector;

    [[nodiscard]] std::string method() const override { return "ffmpeg-lite"; }

    [[nodiscard]] std::string version() const override { return "ffmpeg-lite-v1"; }

    [[nodiscard]] Record detect_with_context(const Record& job, const Record& context) override;

    struct ProbeOptions
    {
        std::string method = "ffmpeg-lite";
        std::string version = "ffmpeg-lite-v1";
        std::string source_label = "local-file";
        std::int64_t request_count = 0;
        double max_fast_seconds = 180;
        bool force_deep_probe = false;
        bool suppress_deep_probe = false;
        Record season_profile = Record::object();
    };

    /// The stream answer, or none when the job has no Telegram reference or the server is down (`reason`
    /// says which) or nothing was decoded.
    [[nodiscard]] std::optional<Record>
    detect_http_stream(const Record& job, const Record& context, std::string* reason = nullptr);
    /// The answer of one source, or none when no audio could be decoded.
    [[nodiscard]] std::optional<Record>
    detect_from_source(const std::string& source, double duration, const ProbeOptions& options);
    /// The same, with the duration asked for only once the fast window is decoded: the fast decode reads
    /// the same span whatever the duration, so a probe of it runs meanwhile.
    [[nodiscard]] std::optional<Record> detect_from_source(const std::string& source,
                                                           const std::function<double()>& duration_after_fast,
                                                           const ProbeOptions& options);

    [[nodiscard]] std::string stream_url(std::string_view channel_id, std::string_view message_id) const;
    /// Whether the URL's server answers its root with 2xx; positive answers are kept 10 s.
    [[nodiscard]] bool server_looks_available(const std::string& url);
    /// ffprobe's duration of a local file; 0 when unknown.
    [[nodiscard]] double ffprobe_duration(const std::filesystem::path& file) const;
    /// The window energies of `seconds` of audio from `start_seconds` (empty on any failure).
    [[nodiscard]] virtual std::vector<double>
    extract_energy_windows(const std::string& source,
                           double seconds,
                           double start_seconds = 0,
                           std::optional<double> max_seconds = {}) const;

private:
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;

    std::mutex m_server_mutex;
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, bool>> m_server_memory;
};

/// The radar's default detector.
class HybridSkipIntroDetector final : public FfmpegAudioProbeDetector
{
public:
    using FfmpegAudioProbeDetector::FfmpegAudioProbeDetector;
};

} // namespace qv::media::radar
