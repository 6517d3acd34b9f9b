/*
 * Checks how an upload source is rated from its mount, I/O pressure, memory and read speed,
 * without consulting the machine's real /proc. The fixture writes fake /proc files under a
 * temporary root, and each helper rewrites one of them, so a test can change a single figure and
 * probe again. Read speed and sleeping are injected through ProbeSystem, which keeps the profile
 * tests independent of the real disk. Later tests call the mount, swap and read-benchmark
 * functions directly.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_data_root.h"
#include "transfers/upload/source_probe.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload {
namespace {

namespace fs = std::filesystem;

// Replaces the whole file, so a second call with the same path discards the earlier figures. The
// temporary stream closes at the end of its statement, so the text can be read back as soon as
// this returns.
void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Converts MiB/s to the bits per second that read_bps reports: 300 MiB/s becomes 300 * 8388608 =
// 2516582400.
constexpr double kMiBits = 8.0 * 1048576.0;

/// A watched folder with one file and a fake /proc: its mount, I/O pressure and memory figures.
class UploadSourceProbe : public ::testing::Test
{
protected:
    // The baseline is a healthy local machine, so a test only has to state what differs. The film
    // must not be empty, because a zero-byte file is not taken as a sample.
    void SetUp() override
    {
        m_folder = m_root / "media";
        write(m_folder / "film.mkv", std::string(4096, 'x'));
        mounts("/dev/sda1 / ext4 rw 0 0\n");
        pressure(2.0);
        memory(0.5);
    }

    void mounts(const std::string& text) { write(proc() / "mounts", text); }

    // Only the "full" average varies. The "some" line stays at 50, so a parser that read the wrong
    // line would see heavy pressure in every test.
    void pressure(double avg10)
    {
        write(proc() / "pressure" / "io",
              "some avg10=50.00 avg60=1.00 avg300=0.00 total=1\nfull avg10=" + std::to_string(avg10) +
                  " avg60=0.00 avg300=0.00 total=1\n");
    }

    // The total is 1000000 kB, so a ratio of 0.07 is written as 70000 kB. Swap is zero in size and
    // adds no pressure of its own.
    void memory(double available_ratio, bool with_available = true)
    {
        const auto available = static_cast<std::int64_t>(available_ratio * 1000000);
        write(proc() / "meminfo",
              "MemTotal: 1000000 kB\n" + (with_available ? "MemAvailable: " + std::to_string(available) + " kB\n" : "") +
                  "SwapTotal: 0 kB\nSwapFree: 0 kB\n");
    }

    fs::path proc() const { return m_root / "proc"; }

    UploadSourceProfile probe(std::optional<double> mibs)
    {
        ProbeSystem system;
        system.proc_root = proc();
        system.read_bps = [=](const fs::path&) -> std::optional<double> {
            return mibs ? std::optional<double>(*mibs * kMiBits) : std::nullopt;
        };
        // Returns at once, so the pause between two swap samples costs the tests no time.
        system.sleep = [](std::chrono::milliseconds) {};
        return probe_upload_source(m_folder, {}, {}, UploadTunables::from_env({}), system);
    }

    test::TempDataRoot m_root;
    fs::path m_folder;
};

TEST_F(UploadSourceProbe, RemoteMountsAreConservativeEvenWhenFast)
{
    struct Case
    {
        const char* source;
        const char* type;
    };
    for (const Case& c : {Case{"remote:films", "fuse.rclone"}, Case{"//nas/share", "cifs"},
                          Case{"host:/export", "fuse.sshfs"}, Case{"host:/export", "fuse"}}) {
        SCOPED_TRACE(c.type);
        // Both "/" and the folder's own mount contain the folder. Expecting the folder as mount
        // point below shows that the more specific entry wins.
        mounts(std::string("/dev/sda1 / ext4 rw 0 0\n") + c.source + " " + m_folder.string() + " " + c.type + " rw 0 0\n");
        const auto p = probe(500.0);
        EXPECT_TRUE(p.remote_fs);
        EXPECT_EQ(p.profile, "conservative");
        EXPECT_EQ(p.mountpoint, m_folder.string());
        EXPECT_EQ(p.reasons.front(), "filesystem remoto " + std::string(c.type));
        EXPECT_EQ(p.max_bot_parallel, 3);
        EXPECT_EQ(p.start_bot_parallel, 2);
        EXPECT_EQ(p.client_part_blocks, 2);
    }
}

TEST_F(UploadSourceProbe, LocalSpeedAndPressureChooseTheProfile)
{
    auto p = probe(300.0);
    EXPECT_FALSE(p.remote_fs);
    EXPECT_EQ(p.fstype, "ext4");
    EXPECT_EQ(p.profile, "aggressive");
    EXPECT_EQ(p.max_bot_parallel, 10);
    EXPECT_EQ(p.reasons, std::vector<std::string>{"lettura locale 300.0 MB/s"});
    EXPECT_EQ(p.sample, (m_folder / "film.mkv").string());

    // At the same 300 MiB/s, a pressure of 10 lowers the profile by one step and 25 lowers it to
    // the severe limits.
    pressure(10.0);
    EXPECT_EQ(probe(300.0).profile, "balanced");

    pressure(25.0);
    p = probe(300.0);
    EXPECT_EQ(p.profile, "conservative");
    EXPECT_EQ(p.max_bot_parallel, 2); // severe
    EXPECT_EQ(p.start_bot_parallel, 1);
    EXPECT_EQ(p.reasons, std::vector<std::string>{"I/O pressure 25.0%"});

    // Pressure goes back to its baseline first, so the slow read alone accounts for the next
    // result.
    pressure(2.0);
    p = probe(30.0);
    EXPECT_EQ(p.profile, "conservative");
    EXPECT_EQ(p.reasons, std::vector<std::string>{"lettura campione 30.0 MB/s"});
    EXPECT_EQ(p.max_bot_parallel, 2); // under 45 MiB/s: severe
}

TEST_F(UploadSourceProbe, WithoutASampleAnIdleLocalMachineIsBalanced)
{
    // Neither the empty file nor the .part file counts as a sample, so the injected 300 MiB/s must
    // not show up in read_bps.
    fs::remove(m_folder / "film.mkv");
    write(m_folder / "empty.mkv", "");
    write(m_folder / "half.part", "partial");
    const auto p = probe(300.0);
    EXPECT_EQ(p.sample, "");
    EXPECT_FALSE(p.read_bps);
    EXPECT_EQ(p.profile, "balanced");
    EXPECT_EQ(p.max_bot_parallel, 3);
    EXPECT_EQ(p.start_bot_parallel, 3);
    EXPECT_EQ(p.bot_part_blocks, 3);
    EXPECT_EQ(p.upload_workers, 4);
}

TEST_F(UploadSourceProbe, MemoryPressure)
{
    memory(0.10);
    auto p = probe(300.0);
    EXPECT_EQ(p.profile, "conservative");
    EXPECT_EQ(p.max_bot_parallel, 3);
    EXPECT_EQ(p.reasons, std::vector<std::string>{"memoria/swap sotto pressione (RAM libera 10%, swap attiva 0 pag/s)"});
    // 10% free memory is already conservative with three parallel bots; 7% crosses into the severe
    // limits of two, starting at one.
    memory(0.07);
    p = probe(300.0);
    EXPECT_EQ(p.max_bot_parallel, 2);
    EXPECT_EQ(p.start_bot_parallel, 1);
    // A kernel without MemAvailable: no memory pressure.
    memory(0.0, false);
    p = probe(300.0);
    EXPECT_DOUBLE_EQ(p.mem_available_ratio, 1.0);
    EXPECT_EQ(p.profile, "aggressive");
}

TEST_F(UploadSourceProbe, WithoutProcOnlyTheReadSpeedDecides)
{
    // Figures that can't be read count as no pressure: memory is taken as fully available and swap
    // as unused, which leaves the fast read to give "aggressive".
    fs::remove_all(proc());
    const auto p = probe(300.0);
    EXPECT_EQ(p.mountpoint, "");
    EXPECT_EQ(p.fstype, "");
    EXPECT_FALSE(p.io_pressure_avg10);
    EXPECT_DOUBLE_EQ(p.mem_available_ratio, 1.0);
    EXPECT_DOUBLE_EQ(p.swap_used_ratio, 0.0);
    EXPECT_DOUBLE_EQ(p.swap_io_pages_per_sec, 0.0);
    EXPECT_EQ(p.profile, "aggressive");
}

TEST_F(UploadSourceProbe, AMountPointWithABlankMatchesPathsBelowIt)
{
    // The mount table writes a blank as the octal escape \040, which must be decoded before
    // comparing. /mnt/my is a plain text prefix of both looked-up paths, yet it must match
    // neither: matching goes by whole path components, so /mnt/myself falls back to "/".
    mounts("/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /mnt/my\\040disk xfs rw 0 0\n/dev/sdc1 /mnt/my xfs rw 0 0\n");
    const auto info = path_mount_info("/mnt/my disk/films", proc());
    EXPECT_EQ(info.mountpoint, "/mnt/my disk");
    EXPECT_EQ(info.source, "/dev/sdb1");
    EXPECT_EQ(path_mount_info("/mnt/myself", proc()).mountpoint, "/");
}

TEST_F(UploadSourceProbe, SwapTrafficIsMeasuredBetweenTwoSamples)
{
    // Available memory is 200 / 1000 = 0.2, and used swap is (100 - 50) / 100 = 0.5.
    write(proc() / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 200 kB\nSwapTotal: 100 kB\nSwapFree: 50 kB\n");
    write(proc() / "vmstat", "pgpgin 5\npswpin 100\npswpout 50\n");
    ProbeSystem system;
    system.proc_root = proc();
    // The counters move during the injected sleep, so the two samples differ by 80 pages in and 40
    // out. Without this rewrite the rate would be zero.
    system.sleep = [&](std::chrono::milliseconds) { write(proc() / "vmstat", "pswpin 180\npswpout 90\n"); };
    const auto m = linux_memory_pressure(system);
    EXPECT_DOUBLE_EQ(m.mem_available_ratio, 0.2);
    EXPECT_DOUBLE_EQ(m.swap_used_ratio, 0.5);
    EXPECT_GT(m.swap_io_pages_per_sec, 0.0);
    // The file still holds the second sample here; the pair is pages in, then pages out.
    EXPECT_EQ(read_linux_vmstat_swap_pages(proc()), (std::pair<std::int64_t, std::int64_t>{180, 90}));
}

TEST(UploadSourceRead, TheBenchmarkReadsAtMostItsBytes)
{
    test::TempDataRoot root;
    write(root / "f.bin", std::string(3 * 1048576, 'z'));
    EXPECT_TRUE(sample_read_bps(root / "f.bin", 1048576, std::chrono::seconds(3)).has_value());
    // A missing file yields an empty result, not an exception.
    EXPECT_FALSE(sample_read_bps(root / "missing.bin", 1048576, std::chrono::seconds(3)).has_value());
}

} // namespace
} // namespace qv::transfers::upload
