#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/process_runner.h"
#include "media/radar/energy_probe.h"
#include "media/radar/intro_detector.h"
#include "media/radar/radar_run.h"
#include "storage/media/skip_intro_store.h"
#include "unit/storage/media/skip_intro_fixture.h"

namespace qv::media::radar::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGenerousWait = 120s; // sanitizer builds start slowly; a bound, not a measurement

/// An episode of `total` seconds: a quiet programme (a faint tone) with one loud 46 s tone as its intro
/// after `cold_open` quiet seconds, FLAC in Matroska. None: ffmpeg failed.
bool make_episode(const fs::path& file, double cold_open, double total = 720)
{
    const auto expr = "aevalsrc='if(between(t," + std::to_string(cold_open) + "," +
                      std::to_string(cold_open + 46) +
                      "),0.5,0.01)*sin(2*PI*250*t)':d=" + std::to_string(total) + ":s=4000";
    auto run = run_program_capture({"ffmpeg",
                                    "-nostdin",
                                    "-v",
                                    "error",
                                    "-y",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    expr,
                                    "-c:a",
                                    "flac",
                                    "-compression_level",
                                    "12",
                                    "-f",
                                    "matroska",
                                    "file:" + file.string()},
                                   120s);
    return run && run.value().exit_code == 0 && fs::exists(file);
}

/// A port on loopback that nothing listens on.
int closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct Link
{
    std::string base;
    std::string message;
    std::string channel;
};

/// The stream harness over the simulated store with the given files posted; ended by its pid.
class Harness
{
public:
    Harness(const fs::path& root, const std::vector<fs::path>& files)
    {
        std::vector<std::string> argv{QV_STREAM_HARNESS_EXE,
                                      "--data-root",
                                      (root / "data").string(),
                                      "--port",
                                      "0",
                                      "--fixture",
                                      "--bots",
                                      "1"};
        for (const auto& f : files) {
            argv.emplace_back("--post");
            argv.push_back(f.string() + "=/Serie/Show");
        }
        fs::create_directories(root / "data");
        m_out = root / "harness.out";
        auto pid = start_program(argv, m_out);
        if (pid)
            m_pid = pid.value();
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        const std::regex link(R"(^link (http://127\.0\.0\.1:[0-9]+)/([0-9]+)\?chid=(-?[0-9]+))");
        while (m_pid > 0 && links.size() < files.size() && std::chrono::steady_clock::now() < deadline) {
            links.clear();
            std::ifstream in(m_out);
            for (std::string line; std::getline(in, line);) {
                std::smatch m;
                if (std::regex_search(line, m, link))
                    links.push_back({m[1], m[2], m[3]});
            }
            if (links.size() < files.size())
                std::this_thread::sleep_for(100ms);
        }
    }

    ~Harness()
    {
        if (m_pid > 0) {
            ::kill(pid_t(m_pid), SIGTERM);
            for (int i = 0; i < 100 && !reap_child(m_pid); ++i)
                std::this_thread::sleep_for(50ms);
            ::kill(pid_t(m_pid), SIGKILL);
            (void)reap_child(m_pid);
        }
    }

    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    std::vector<Link> links;

private:
    long m_pid = -1;
    fs::path m_out;
};

class IntroDetectorAudio : public storage::media::test::SkipIntroFixture
{
public:
    static void SetUpTestSuite()
    {
        char name[] = "/tmp/qv-radar-audio-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        s_dir = name;
        for (const double c : {0.0, 10.0, 24.0})
            ASSERT_TRUE(make_episode(cold(c), c)) << "ffmpeg could not make the episodes";
        ASSERT_TRUE(make_episode(s_dir / "late200.mkv", 200));
        ASSERT_TRUE(make_episode(s_dir / "one_second.mkv", 0, 1));
        std::mt19937 random(7);
        std::ofstream bytes(s_dir / "random.mkv", std::ios::binary);
        for (int i = 0; i < 300000; ++i)
            bytes.put(char(random() & 0xFF));
        bytes.close();
        s_harness = std::make_unique<Harness>(
            s_dir, std::vector<fs::path>{cold(0), cold(10), cold(24), s_dir / "late200.mkv"});
        ASSERT_EQ(s_harness->links.size(), 4u) << "the stream harness gave no links";
    }

    static void TearDownTestSuite()
    {
        s_harness.reset();
        std::error_code ec;
        fs::remove_all(s_dir, ec);
    }

protected:
    static fs::path cold(double seconds) { return s_dir / ("cold" + std::to_string(int(seconds)) + ".mkv"); }

    DetectorSetup setup(std::string base = {}) const
    {
        DetectorSetup s;
        s.media = m_media;
        s.stream_base_url = std::move(base);
        s.temp_dir = m_root / "wav";
        return s;
    }

    /// No WAV stays behind a decode.
    void expect_no_wavs() const
    {
        std::error_code ec;
        for (fs::directory_iterator it(m_root / "wav", ec), end; !ec && it != end; it.increment(ec))
            ADD_FAILURE() << "left behind: " << it->path();
    }

    static inline fs::path s_dir;
    static inline std::unique_ptr<Harness> s_harness;
};

void expect_intro(const Record& r, double start, double end, const char* method, std::int64_t requests)
{
    EXPECT_EQ(r["status"], "detected") << r.dump();
    EXPECT_GE(r["confidence"].get<double>(), 0.8);
    EXPECT_NEAR(r["intro_start_s"].get<double>(), start, 2.0);
    EXPECT_NEAR(r["intro_end_s"].get<double>(), end, 2.0);
    EXPECT_EQ(r["skip_end_s"], r["intro_end_s"]);
    EXPECT_EQ(r["method"], method);
    EXPECT_EQ(r["evidence"]["mode"], method);
    EXPECT_EQ(r["request_count"], requests);
}

TEST_F(IntroDetectorAudio, ColdOpensFromTheLocalFileAndThroughTheStream)
{
    HybridSkipIntroDetector local(setup());
    HybridSkipIntroDetector stream(setup(s_harness->links[0].base));
    const double cold_opens[] = {0, 10, 24};
    for (int i = 0; i < 3; ++i) {
        const double c = cold_opens[i];
        SCOPED_TRACE(c);
        const auto from_file =
            local.detect_with_context(Record::object(), Record{{"source_path", cold(c).string()}});
        expect_intro(from_file, 0, 46 + c, "ffmpeg-lite", 0);
        EXPECT_NEAR(from_file["evidence"]["relative_start_s"].get<double>(), c, 2.0);
        EXPECT_EQ(from_file["evidence"]["source"], "local-file");
        EXPECT_EQ(from_file["evidence"]["probe"], "fast");

        const auto& link = s_harness->links[std::size_t(i)];
        const auto from_stream = stream.detect_with_context(
            Record{{"channel_id", link.channel}, {"message_id", link.message}}, Record{{"duration", 720}});
        expect_intro(from_stream, 0, 46 + c, "ffmpeg-http", 1);
        EXPECT_NEAR(from_stream["evidence"]["relative_start_s"].get<double>(), c, 2.0);
        EXPECT_EQ(from_stream["evidence"]["source"], "quiverly-stream");
    }
    expect_no_wavs();
}

TEST_F(IntroDetectorAudio, ALateIntroIsFoundByTheDeepProbe)
{
    HybridSkipIntroDetector local(setup());
    const auto from_file = local.detect_with_context(
        Record::object(), Record{{"source_path", (s_dir / "late200.mkv").string()}});
    expect_intro(from_file, 200, 246, "ffmpeg-lite", 0);
    EXPECT_EQ(from_file["evidence"]["probe"], "deep");
    EXPECT_EQ(from_file["evidence"]["deep_probe"]["used"], true);

    const auto& link = s_harness->links[3];
    HybridSkipIntroDetector stream(setup(link.base));
    const auto from_stream = stream.detect_with_context(
        Record{{"channel_id", link.channel}, {"message_id", link.message}}, Record{{"duration", 720}});
    expect_intro(from_stream, 200, 246, "ffmpeg-http", 2);
    EXPECT_EQ(from_stream["evidence"]["probe"], "deep");
    expect_no_wavs();
}

TEST_F(IntroDetectorAudio, OneSecondOfAudioAsksForAManualCheck)
{
    HybridSkipIntroDetector d(setup());
    const auto r =
        d.detect_with_context(Record::object(), Record{{"source_path", (s_dir / "one_second.mkv").string()}});
    EXPECT_EQ(r["status"], "fallback_required") << r.dump();
    EXPECT_EQ(r["evidence"]["mode"], "too-short");
}

TEST_F(IntroDetectorAudio, APathThatLooksLikeAnOptionIsReadAsAFile)
{
    const auto folder = m_root / "dash";
    fs::create_directories(folder);
    fs::copy_file(cold(10), folder / "-y.mkv");
    EXPECT_EQ(program_input("-y.mkv").rfind("file:/", 0), 0u);
    const auto before = fs::current_path();
    fs::current_path(folder);
    HybridSkipIntroDetector d(setup());
    const auto r = d.detect_with_context(Record::object(), Record{{"source_path", "-y.mkv"}});
    fs::current_path(before);
    expect_intro(r, 0, 56, "ffmpeg-lite", 0);
    EXPECT_TRUE(fs::exists(folder / "-y.mkv"));
}

TEST_F(IntroDetectorAudio, UnmeasuredEpisodesFailWithTheirReasonAndNoResult)
{
    episode({.id = 1, .episode = 1, .channel = ""});
    episode({.id = 2, .episode = 2});
    sql("UPDATE media_items SET source_path = " +
        storage::media::test::quoted((s_dir / "random.mkv").string()) + " WHERE id = 1");
    const auto run_with = [&](DetectorSetup s) {
        RadarSetup r;
        r.media = m_media;
        r.library_id = library();
        r.detector = std::make_shared<HybridSkipIntroDetector>(std::move(s));
        r.health = [] {
            return system_health_of(10, 0.5);
        };
        return SkipIntroRadarRun(std::move(r), {}).run();
    };
    const auto down = "http://127.0.0.1:" + std::to_string(closed_port());
    EXPECT_TRUE(run_with(setup(down)).ok);
    EXPECT_EQ(one("SELECT status || '|' || last_error FROM skip_intro_jobs WHERE episode_id = 1"),
              "failed|Analisi audio non eseguita: nessun audio decodificato.");
    EXPECT_EQ(one("SELECT status || '|' || last_error FROM skip_intro_jobs WHERE episode_id = 2"),
              "failed|Analisi audio non eseguita: server stream non raggiungibile.");
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_results"), "0");

    // The next run queues them again and, without ffmpeg, says so.
    auto s = setup(down);
    s.ffmpeg = "qv-no-such-ffmpeg";
    EXPECT_TRUE(run_with(std::move(s)).ok);
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_jobs WHERE status = 'failed' AND last_error = "
                  "'Analisi audio non eseguita: ffmpeg non trovato.'"),
              "2");
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_results"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_runs WHERE outcome = 'failed'"), "4");
}

} // namespace
} // namespace qv::media::radar::test
