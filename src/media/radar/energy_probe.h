#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How the radar runs its outside programs: the ffprobe and ffmpeg argument vectors, their time-outs, and
// the folder of a run where the decoded WAVs live. A source is a stream URL, passed as it is, or a local
// file, passed as "file:<absolute path>" so that no path is ever read as an option.
namespace qv::media::radar {

/// Seconds of an episode the fast probe reads from 0, and where and how long the deep probe reads.
inline constexpr double kFastProbeSeconds = 180;
inline constexpr double kDeepProbeStartS = 180;
inline constexpr double kDeepProbeSeconds = 300;
inline constexpr std::chrono::seconds kFfprobeTimeout{20};

/// A source beginning with "http://" or "https://".
[[nodiscard]] bool is_url_source(std::string_view source);
/// The input argument of a source: a URL as it is, a path as "file:<absolute path>".
[[nodiscard]] std::string program_input(std::string_view source);

/// `-v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 file:<path>`.
[[nodiscard]] std::vector<std::string> ffprobe_duration_argv(const std::filesystem::path& ffprobe,
                                                             const std::filesystem::path& file);

/// What one decode reads: from `start` seconds, `length` seconds, of a URL or a file.
struct DecodePlan
{
    double start = 0;
    double length = 0;
    bool url = false;
};

/// The requested length held between 30 s and the cap (the given one, else 180 s for URLs and 480 s for
/// files), the start at least 0.
[[nodiscard]] DecodePlan decode_plan(std::string_view source,
                                     double seconds,
                                     double start = 0,
                                     std::optional<double> max_seconds = {});

/// ffmpeg's arguments: mono 16 kHz WAV of the planned span into `wav`, seeking and limiting the input.
[[nodiscard]] std::vector<std::string> ffmpeg_energy_argv(const std::filesystem::path& ffmpeg,
                                                          std::string_view source,
                                                          const DecodePlan& plan,
                                                          const std::filesystem::path& wav);

/// URLs: max(75, min(180, 0.75 length + 45)) s; files: max(30, length / 2 + 20) s.
[[nodiscard]] std::chrono::seconds ffmpeg_timeout(const DecodePlan& plan);

/// The folder of one radar run, `<base>/run-<pid>-<n>`, made on construction and removed with everything in
/// it on destruction. Making it also removes the folders of runs whose process no longer lives, so a
/// killed radar leaves nothing behind past the next start.
class RadarTempDir
{
public:
    explicit RadarTempDir(const std::filesystem::path& base);
    ~RadarTempDir();
    RadarTempDir(const RadarTempDir&) = delete;
    RadarTempDir& operator=(const RadarTempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    /// `<data root's temporary folder>/skip_intro_radar`.
    [[nodiscard]] static std::filesystem::path default_base();

private:
    std::filesystem::path m_path;
};

} // namespace qv::media::radar
