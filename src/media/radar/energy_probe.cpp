/*
 * Builds the command lines and time limits for ffprobe and ffmpeg, and keeps the folder that one
 * run decodes into. A plan from decode_plan goes to both ffmpeg_energy_argv and ffmpeg_timeout, so
 * the time allowed follows the same length and URL flag as the command. No program is started
 * here. The process id in a run folder's name is the link between the constructor that makes it
 * and the sweep that a later constructor does over the same base.
 */
#include "media/radar/energy_probe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include "base/logging.h"
#include "storage/cache_dirs.h"
#include "storage/data_root.h"

namespace qv::media::radar {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

constexpr std::string_view kRunPrefix = "run-";

/// A run folder's process still lives (a pid we may not signal still counts as alive).
bool run_alive(const std::string& name)
{
    // A name without the prefix counts as alive, so the sweep leaves entries that are not run
    // folders alone.
    if (name.rfind(kRunPrefix, 0) != 0)
        return true;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + kRunPrefix.size(), &end, 10);
    // "run-412-3" gives pid 412 and stops at the dash. No digits, other trailing characters or a
    // pid of 0 or less mean "keep": kill() would take 0 or a negative number as a process group.
    if (end == name.c_str() + kRunPrefix.size() || (*end != '\0' && *end != '-') || pid <= 0)
        return true;
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

} // namespace

bool is_url_source(std::string_view source)
{
    return source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0;
}

std::string program_input(std::string_view source)
{
    if (is_url_source(source))
        return std::string(source);
    return "file:" + storage::absolute_path(fs::path(std::string(source))).string();
}

std::vector<std::string> ffprobe_duration_argv(const fs::path& ffprobe, const fs::path& file)
{
    return {ffprobe.string(),
            "-v",
            "error",
            "-show_entries",
            "format=duration",
            "-of",
            "default=noprint_wrappers=1:nokey=1",
            program_input(file.string())};
}

DecodePlan
decode_plan(std::string_view source, double seconds, double start, std::optional<double> max_seconds)
{
    DecodePlan plan;
    plan.url = is_url_source(source);
    const double cap = max_seconds ? *max_seconds : (plan.url ? 180.0 : 480.0);
    // std::clamp needs its low bound not above its high one, so a cap under 30 is raised: a
    // maximum of 10 s still plans 30 s.
    plan.length = std::clamp(seconds, 30.0, std::max(30.0, cap));
    plan.start = std::max(0.0, start);
    return plan;
}

std::vector<std::string> ffmpeg_energy_argv(const fs::path& ffmpeg,
                                            std::string_view source,
                                            const DecodePlan& plan,
                                            const fs::path& wav)
{
    // -y is needed because the detector has already created the output file, empty, to reserve its
    // name.
    std::vector<std::string> argv{ffmpeg.string(), "-nostdin", "-v", "error", "-y"};
    if (plan.url) {
        argv.emplace_back("-rw_timeout");
        argv.emplace_back("5000000");
    }
    // Before -i, so that they seek in the input and limit what is read of it.
    if (plan.start > 0) {
        argv.emplace_back("-ss");
        argv.push_back(fmt::format("{:.3f}", plan.start));
    }
    argv.emplace_back("-t");
    argv.push_back(fmt::format("{:.3f}", plan.length));
    argv.emplace_back("-i");
    argv.push_back(program_input(source));
    for (const char* a : {"-vn", "-ac", "1", "-ar", "16000", "-f", "wav"})
        argv.emplace_back(a);
    argv.push_back("file:" + wav.string());
    return argv;
}

std::chrono::seconds ffmpeg_timeout(const DecodePlan& plan)
{
    // A URL length of 180 gives 135 + 45 = 180 s, and one of 30 gives 67, raised to 75. A file of
    // 480 gives 260 s.
    if (plan.url)
        return std::chrono::seconds(
            std::max<long long>(75, std::min<long long>(180, (long long)(plan.length * 0.75) + 45)));
    return std::chrono::seconds(std::max<long long>(30, (long long)(plan.length / 2) + 20));
}

RadarTempDir::RadarTempDir(const fs::path& base)
{
    std::error_code ec;
    fs::create_directories(base, ec);
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!run_alive(name)) {
            // The removal has its own error code, since the loop ends when `ec` is set: one folder
            // that can't be removed must not stop the sweep.
            std::error_code gone;
            fs::remove_all(it->path(), gone);
            if (gone)
                logger()->debug("Cartella radar {} non rimossa: {}", it->path().string(), gone.message());
        }
    }
    // One folder per run object: two runs of one process never remove each other's files.
    static std::atomic<unsigned> sequence{0};
    m_path = base / fmt::format("{}{}-{}", kRunPrefix, ::getpid(), ++sequence);
    fs::create_directories(m_path, ec);
}

RadarTempDir::~RadarTempDir()
{
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

fs::path RadarTempDir::default_base()
{
    return storage::runtime_root_dir() / "tmp" / "skip_intro_radar";
}

} // namespace qv::media::radar
