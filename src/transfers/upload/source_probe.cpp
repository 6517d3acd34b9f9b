#include "transfers/upload/source_probe.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "transfers/upload/upload_paths.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 10> kRemoteTypes{
    "fuse.sshfs", "fuse.rclone", "9p", "nfs", "cifs", "nfs4", "smb3", "davfs", "smbfs", "sshfs"};
constexpr double kMemLow = 0.12, kMemSwapLow = 0.25, kMemSevere = 0.08, kSwapUsedHigh = 0.2;
constexpr double kSwapTrafficHigh = 1.0, kSwapTrafficSevere = 64.0;
constexpr double kFastReadMibs = 220.0, kCalmPressure = 8.0;
constexpr std::chrono::duration<double> kBenchBudget{3.0};
constexpr std::chrono::milliseconds kSwapSample{250};

/// \NNN octal escapes of /proc/mounts ("\040" is a blank).
std::string unescape_mount_field(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() + 1) {
            const auto digits = text.substr(i + 1, 3);
            if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::string> read_text(const fs::path& file)
{
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_remote(const MountInfo& mount)
{
    if (std::find(kRemoteTypes.begin(), kRemoteTypes.end(), mount.fstype) != kRemoteTypes.end())
        return true;
    if (mount.source.starts_with("//"))
        return true;
    return mount.source.find(':') != std::string::npos && mount.fstype.starts_with("fuse");
}

std::string percent_whole(double ratio)
{
    return fmt::format("{:.0f}%", ratio * 100.0);
}

} // namespace

MountInfo path_mount_info(const fs::path& path, const fs::path& proc_root)
{
    std::error_code ec;
    const fs::path absolute = path.empty() ? fs::current_path(ec) : fs::absolute(path, ec);
    if (ec)
        return {};
    const std::string target = absolute.lexically_normal().string();
    const auto text = read_text(proc_root / "mounts");
    if (!text)
        return {};
    MountInfo best;
    std::size_t best_length = 0;
    bool found = false;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string source, mountpoint, fstype;
        if (!(fields >> source >> mountpoint >> fstype))
            continue;
        mountpoint = unescape_mount_field(mountpoint);
        std::string stem = mountpoint;
        while (stem.size() > 0 && stem.back() == '/')
            stem.pop_back();
        const bool matches = target == mountpoint || target.starts_with(stem + "/");
        if (!matches || (found && mountpoint.size() <= best_length))
            continue;
        found = true;
        best_length = mountpoint.size();
        best = {mountpoint, text::to_lower_ascii(fstype), unescape_mount_field(source)};
    }
    return best;
}

std::optional<fs::path> find_bench_file(const fs::path& folder,
                                        const std::function<bool(const fs::path&)>& keep_file,
                                        const StopToken& stop)
{
    try {
        std::vector<fs::path> stack{folder};
        while (!stack.empty()) {
            if (stop.stop_requested())
                return std::nullopt;
            const fs::path directory = stack.back();
            stack.pop_back();
            std::vector<fs::path> dirs, files;
            for (const auto& entry : fs::directory_iterator(directory)) {
                const auto status = entry.symlink_status();
                if (fs::is_directory(status)) {
                    if (!entry.path().filename().string().starts_with(kAliasDirPrefix))
                        dirs.push_back(entry.path());
                } else {
                    files.push_back(entry.path());
                }
            }
            std::sort(dirs.begin(), dirs.end());
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                if (text::to_lower_ascii(file.filename().string()).ends_with(".part"))
                    continue;
                if (keep_file && !keep_file(file))
                    continue;
                std::error_code ec;
                const auto size = fs::file_size(get_long_path(file.string()), ec);
                if (!ec && size > 0)
                    return file;
            }
            // Top-down in sorted order: the first subdirectory is visited next.
            for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
                stack.push_back(*it);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<double>
sample_read_bps(const fs::path& path, std::int64_t max_bytes, std::chrono::duration<double> max_seconds)
{
    std::ifstream in(get_long_path(path.string()), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(READ_CHUNK, std::max<std::int64_t>(max_bytes, 1))));
    std::int64_t done = 0;
    const auto start = std::chrono::steady_clock::now();
    while (done < max_bytes) {
        const auto want = std::min<std::int64_t>(READ_CHUNK, max_bytes - done);
        in.read(buffer.data(), static_cast<std::streamsize>(want));
        const auto got = in.gcount();
        if (got <= 0)
            break;
        done += got;
        if (std::chrono::steady_clock::now() - start >= max_seconds)
            break;
    }
    if (in.bad() || done <= 0)
        return std::nullopt;
    const double seconds =
        std::max(0.000001, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return static_cast<double>(done) * 8.0 / seconds;
}

std::optional<double> linux_io_pressure_avg10(const fs::path& proc_root)
{
    const auto text = read_text(proc_root / "pressure" / "io");
    if (!text)
        return std::nullopt;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("full "))
            continue;
        if (const auto m = text::cached_regex(R"(avg10=([0-9.]+))").search(line)) {
            try {
                return std::stod(std::string(m->group(1)));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::int64_t, std::int64_t>> read_linux_vmstat_swap_pages(const fs::path& proc_root)
{
    const auto text = read_text(proc_root / "vmstat");
    if (!text)
        return std::nullopt;
    std::optional<std::int64_t> in, out;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string key;
        std::int64_t value = 0;
        if (!(fields >> key >> value))
            continue;
        if (key == "pswpin")
            in = value;
        else if (key == "pswpout")
            out = value;
    }
    if (!in && !out)
        return std::nullopt;
    return std::pair{in.value_or(0), out.value_or(0)};
}

MemoryPressure linux_memory_pressure(const ProbeSystem& system)
{
    const auto text = read_text(system.proc_root / "meminfo");
    if (!text)
        return {};
    std::int64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        std::int64_t value = 0;
        std::istringstream rest(line.substr(colon + 1));
        if (!(rest >> value))
            continue;
        if (key == "MemTotal")
            total = value;
        else if (key == "MemAvailable")
            available = value;
        else if (key == "SwapTotal")
            swap_total = value;
        else if (key == "SwapFree")
            swap_free = value;
    }
    total = std::max<std::int64_t>(1, total);
    MemoryPressure out;
    out.mem_available_ratio = static_cast<double>(available) / static_cast<double>(total);
    out.swap_used_ratio =
        swap_total > 0 ? static_cast<double>(swap_total - swap_free) / static_cast<double>(swap_total) : 0.0;
    if (swap_total > 0) {
        if (const auto first = read_linux_vmstat_swap_pages(system.proc_root)) {
            const auto start = std::chrono::steady_clock::now();
            if (system.sleep)
                system.sleep(kSwapSample);
            else
                std::this_thread::sleep_for(kSwapSample);
            const double seconds =
                std::max(0.000001, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (const auto second = read_linux_vmstat_swap_pages(system.proc_root)) {
                const auto grown = (second->first + second->second) - (first->first + first->second);
                out.swap_io_pages_per_sec = std::max(0.0, static_cast<double>(grown) / seconds);
            }
        }
    }
    return out;
}

UploadSourceProfile probe_upload_source(const fs::path& folder,
                                        const std::function<bool(const fs::path&)>& keep_file,
                                        const StopToken& stop,
                                        const UploadTunables& t,
                                        const ProbeSystem& system)
{
    UploadSourceProfile p;
    const MountInfo mount = path_mount_info(folder, system.proc_root);
    p.mountpoint = mount.mountpoint;
    p.fstype = mount.fstype;
    p.source = mount.source;
    p.remote_fs = is_remote(mount);

    if (const auto sample = find_bench_file(folder, keep_file, stop)) {
        p.sample = sample->string();
        p.read_bps = system.read_bps ? system.read_bps(*sample) : sample_read_bps(*sample, t.bench_bytes(), kBenchBudget);
        if (p.read_bps)
            p.read_mibs = *p.read_bps / 8.0 / 1048576.0;
    }
    p.io_pressure_avg10 = linux_io_pressure_avg10(system.proc_root);
    const MemoryPressure memory = linux_memory_pressure(system);
    p.mem_available_ratio = memory.mem_available_ratio == 0.0 ? 1.0 : memory.mem_available_ratio;
    p.swap_used_ratio = memory.swap_used_ratio;
    p.swap_io_pages_per_sec = memory.swap_io_pages_per_sec;

    const auto slow = static_cast<double>(t.remote_read_slow_mibs);
    const auto pressure_high = static_cast<double>(t.io_pressure_high);
    const bool memory_pressure =
        p.mem_available_ratio < kMemLow ||
        (p.swap_used_ratio > kSwapUsedHigh && p.mem_available_ratio < kMemSwapLow && p.swap_io_pages_per_sec > kSwapTrafficHigh);
    const bool severe_memory = p.mem_available_ratio < kMemSevere || p.swap_io_pages_per_sec > kSwapTrafficSevere;
    const bool high_pressure = p.io_pressure_avg10 && *p.io_pressure_avg10 >= pressure_high;
    const bool slow_read = p.read_mibs && *p.read_mibs < slow;

    if (p.remote_fs)
        p.reasons.push_back("filesystem remoto " + (p.fstype.empty() ? std::string("sconosciuto") : p.fstype));
    if (high_pressure)
        p.reasons.push_back(fmt::format("I/O pressure {:.1f}%", *p.io_pressure_avg10));
    if (slow_read)
        p.reasons.push_back(fmt::format("lettura campione {:.1f} MB/s", *p.read_mibs));
    if (memory_pressure)
        p.reasons.push_back(fmt::format("memoria/swap sotto pressione (RAM libera {}, swap attiva {:.0f} pag/s)",
                                        percent_whole(p.mem_available_ratio),
                                        p.swap_io_pages_per_sec));

    const bool conservative = memory_pressure || p.remote_fs || high_pressure || slow_read;
    const bool aggressive = !conservative && p.read_mibs && *p.read_mibs >= kFastReadMibs &&
                            (!p.io_pressure_avg10 || *p.io_pressure_avg10 < kCalmPressure);
    const bool severe =
        high_pressure || (p.read_mibs && *p.read_mibs < std::max(12.0, slow / 2.0)) || severe_memory;
    if (conservative) {
        p.profile = "conservative";
        if (severe) {
            p.max_bot_parallel = std::min<std::int64_t>(t.bot_max_parallel, 2);
            p.start_bot_parallel = 1;
        } else {
            p.max_bot_parallel = std::min<std::int64_t>(t.bot_max_parallel, 3);
            p.start_bot_parallel = std::min<std::int64_t>(2, p.max_bot_parallel);
        }
        p.bot_part_blocks = std::min<std::int64_t>(t.bot_part_blocks, 2);
        p.client_part_blocks = std::min<std::int64_t>(t.client_part_blocks, 2);
        p.upload_workers = std::min<std::int64_t>(t.workers, 2);
    } else if (aggressive) {
        p.profile = "aggressive";
        p.max_bot_parallel = t.bot_max_parallel;
        p.start_bot_parallel = t.bot_start_parallel;
        p.bot_part_blocks = t.bot_part_blocks;
        p.client_part_blocks = t.client_part_blocks;
        p.upload_workers = t.workers;
        p.reasons.push_back(fmt::format("lettura locale {:.1f} MB/s", *p.read_mibs));
    } else {
        p.profile = "balanced";
        p.max_bot_parallel = std::min<std::int64_t>(t.bot_max_parallel, 3);
        p.start_bot_parallel = std::min<std::int64_t>(t.bot_start_parallel, p.max_bot_parallel);
        p.bot_part_blocks = std::min<std::int64_t>(t.bot_part_blocks, 3);
        p.client_part_blocks = std::min<std::int64_t>(t.client_part_blocks, 3);
        p.upload_workers = std::min<std::int64_t>(t.workers, 4);
    }
    for (auto* limit : {&p.max_bot_parallel, &p.start_bot_parallel, &p.bot_part_blocks, &p.client_part_blocks,
                        &p.upload_workers})
        *limit = std::max<std::int64_t>(1, *limit);
    return p;
}

} // namespace qv::transfers::upload
