#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "streaming/admission/stream_admission.h"
#include "streaming/http/request.h"
#include "support/fake_clock.h"

namespace qv::streaming::admission {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kGiB = 1024 * kMiB;
constexpr const char* kScannerAgent = "Jellyfin-Server/10.8";
constexpr const char* kPlayerAgent = "VLC/3.0.18 LibVLC/3.0.18";

struct Pending
{
    LeasePtr lease;
    std::optional<double> rejected_retry_after;
    bool done = false;
};

asio::awaitable<void> run_acquire(StreamAdmissionController& controller,
                                  AdmissionRequest request,
                                  StreamRequest stream,
                                  std::shared_ptr<Pending> out)
{
    try {
        out->lease = co_await controller.acquire(std::move(request), std::move(stream));
    } catch (const StreamAdmissionRejected& e) {
        out->rejected_retry_after = e.retry_after();
    }
    out->done = true;
}

AdmissionRequest client(const std::string& key, const char* agent, bool explicit_probe = false)
{
    AdmissionRequest request;
    request.client_key = key;
    request.user_agent = agent;
    request.explicit_probe = explicit_probe;
    return request;
}

StreamRequest stream(const std::string& message,
                     std::int64_t size,
                     std::int64_t start,
                     std::int64_t end,
                     const std::string& name = "movie.mkv",
                     const std::string& channel = "-1001",
                     const std::string& mime = {})
{
    StreamRequest s;
    s.source = "strm";
    s.channel_id = channel;
    s.message_id = message;
    s.file_name = name;
    s.mime_type = mime;
    s.file_size = size;
    s.start = start;
    s.end = end;
    return s;
}

class Admission : public ::testing::Test
{
protected:
    explicit Admission(AdmissionParameters parameters = {})
        : controller(ioc.get_executor(), clock, parameters)
    {}

    /// Runs what is ready now, without moving time.
    void settle()
    {
        while (ioc.poll() > 0)
            ioc.restart();
        ioc.restart();
    }

    void advance(std::chrono::milliseconds step)
    {
        clock.advance(step);
        settle();
    }

    std::shared_ptr<Pending> acquire(AdmissionRequest request, StreamRequest s)
    {
        auto out = std::make_shared<Pending>();
        asio::co_spawn(ioc, run_acquire(controller, std::move(request), std::move(s), out), asio::detached);
        settle();
        return out;
    }

    LeasePtr admitted(AdmissionRequest request, StreamRequest s)
    {
        auto out = acquire(std::move(request), std::move(s));
        EXPECT_TRUE(out->done && out->lease) << "not admitted at once";
        return out->lease;
    }

    /// Six short starts in the window make a media server client a scanner.
    void make_scanner(const std::string& key, int short_starts = 6)
    {
        for (int i = 0; i < short_starts; ++i)
            controller.release(
                admitted(client(key, kScannerAgent), stream("s" + std::to_string(i), kGiB, 0, 100)));
    }

    asio::io_context ioc;
    FakeClock clock;
    StreamAdmissionController controller;
};

TEST_F(Admission, OrdinaryPlayersAlwaysPlayAtOnce)
{
    std::vector<LeasePtr> leases;
    for (int i = 0; i < 20; ++i) {
        leases.push_back(admitted(client("10.0.0." + std::to_string(i % 3), kPlayerAgent),
                                  stream(std::to_string(i), 8 * kMiB, 0, 1000)));
        EXPECT_EQ(leases.back()->kind, StreamKind::playback);
    }
    EXPECT_EQ(controller.snapshot().playback_total, 20);
    EXPECT_EQ(controller.active_for_client("10.0.0.1").size(), 7u);
}

TEST_F(Admission, ScannerRequestsAreClassifiedByRange)
{
    // Five short starts are not enough for a scanner: everything is playback.
    make_scanner("10.0.0.9", 5);
    EXPECT_EQ(controller.classify(client("10.0.0.9", kScannerAgent), stream("m", 2 * kGiB, 0, 100)),
              StreamKind::playback);
    make_scanner("10.0.0.9", 1);

    struct Case
    {
        const char* name;
        StreamRequest request;
        StreamKind kind;
    };

    const Case cases[] = {
        {"range at byte 0 within the sniff size", stream("m", 2 * kGiB, 0, 8388607), StreamKind::probe},
        {"range at byte 0 beyond the sniff size", stream("m", 2 * kGiB, 0, 8388608), StreamKind::playback},
        {"range in the last 8 MiB",
         stream("m", 2 * kGiB, 2 * kGiB - 8388608, 2 * kGiB - 1),
         StreamKind::probe},
        {"range just before the tail",
         stream("m", 2 * kGiB, 2 * kGiB - 8388609, 2 * kGiB - 1),
         StreamKind::playback},
        {"any range of an 8 MiB file", stream("m", 8 * kMiB, 4 * kMiB, 5 * kMiB), StreamKind::probe},
        {"partial range of a 100 MiB audio file",
         stream("a", 100 * kMiB, 50 * kMiB, 51 * kMiB, "song.flac"),
         StreamKind::probe},
        {"the whole 100 MiB audio file",
         stream("a", 100 * kMiB, 0, 100 * kMiB - 1, "song.flac"),
         StreamKind::playback},
        {"partial range of a 600 MiB audio file",
         stream("a", 600 * kMiB, 50 * kMiB, 51 * kMiB, "song.flac"),
         StreamKind::playback},
        {"middle of a 2 GiB video", stream("m", 2 * kGiB, kGiB, kGiB + 1000), StreamKind::playback},
        {"a part file of a video is a video",
         stream("p", 100 * kMiB, 50 * kMiB, 51 * kMiB, "movie.mkv.001"),
         StreamKind::playback},
        {"no extension, audio MIME type",
         stream("x", 100 * kMiB, 50 * kMiB, 51 * kMiB, "track", "-1001", "audio/flac; q=1"),
         StreamKind::probe},
        {"no extension, video MIME type",
         stream("x", 100 * kMiB, 50 * kMiB, 51 * kMiB, "track", "-1001", "video/x-matroska"),
         StreamKind::playback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(controller.classify(client("10.0.0.9", kScannerAgent), c.request), c.kind);
    }

    // A file the scanner is already streaming is playback whatever the range.
    const auto playing =
        admitted(client("10.0.0.9", kScannerAgent), stream("m", 2 * kGiB, kGiB, kGiB + 1000));
    EXPECT_EQ(controller.classify(client("10.0.0.9", kScannerAgent), stream("m", 2 * kGiB, 0, 100)),
              StreamKind::playback);
    // Another client of the same media server is judged on its own history.
    EXPECT_EQ(controller.classify(client("10.0.0.8", kScannerAgent), stream("m", 2 * kGiB, 0, 100)),
              StreamKind::playback);
    // The history window: 90 s later the short starts are forgotten.
    controller.release(playing);
    clock.advance(91s);
    EXPECT_EQ(controller.classify(client("10.0.0.9", kScannerAgent), stream("m", 2 * kGiB, 0, 100)),
              StreamKind::playback);
}

TEST_F(Admission, ExplicitProbeMarksAndInternalRequests)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, const char*>> headers;
        const char* target;
        bool probe;
    };

    const Case cases[] = {
        {"header", {{"X-Quiverly-Probe", "1"}}, "/5?chid=1", true},
        {"query", {}, "/5?chid=1&probe=yes", true},
        {"second header", {{"X-QV-Probe", "on"}}, "/5", true},
        {"a non-true first header hides the second",
         {{"X-Quiverly-Probe", "no"}, {"X-QV-Probe", "1"}},
         "/5",
         false},
        {"an empty first header does not", {{"X-Quiverly-Probe", ""}, {"X-QV-Probe", "sì"}}, "/5", true},
        {"qv_probe hides probe", {}, "/5?qv_probe=0&probe=1", false},
        {"none", {}, "/5?chid=1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request request;
        request.remote = "192.168.1.20";
        request.message.set(boost::beast::http::field::user_agent, kPlayerAgent);
        for (const auto& [name, value] : c.headers)
            request.message.set(name, value);
        const std::string target = c.target;
        if (const auto q = target.find('?'); q != std::string::npos) {
            std::string rest = target.substr(q + 1);
            while (!rest.empty()) {
                const auto amp = rest.find('&');
                const auto pair = rest.substr(0, amp);
                const auto eq = pair.find('=');
                request.query.emplace_back(pair.substr(0, eq),
                                           eq == std::string::npos ? "" : pair.substr(eq + 1));
                rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
            }
        }
        const auto admission = admission_request(request);
        EXPECT_EQ(admission.client_key, "192.168.1.20");
        EXPECT_EQ(controller.classify(admission, stream("5", 2 * kGiB, kGiB, kGiB + 10)),
                  c.probe ? StreamKind::probe : StreamKind::playback);
    }

    // The server's own ffmpeg on loopback produces no stream events; behind a proxy it is not ours.
    http::Request internal;
    internal.remote = "127.0.0.1";
    internal.own_host = true;
    internal.message.set(boost::beast::http::field::user_agent, "Lavf/59.27.100");
    EXPECT_FALSE(controller.should_emit_events(admission_request(internal)));
    internal.message.set("X-Forwarded-For", "203.0.113.7");
    EXPECT_TRUE(controller.should_emit_events(admission_request(internal)));
    http::Request unknown;
    EXPECT_EQ(admission_request(unknown).client_key, "unknown");
}

TEST_F(Admission, ProbesWaitForASlotThenAreRefused)
{
    const auto playback = admitted(client("10.0.0.1", kPlayerAgent), stream("p", 2 * kGiB, kGiB, kGiB + 1));
    std::vector<LeasePtr> probes;
    for (int i = 0; i < 3; ++i)
        probes.push_back(
            admitted(client("10.0.0.2", kPlayerAgent, true), stream("f" + std::to_string(i), kGiB, 0, 10)));
    // With playback active, the fourth probe waits up to 2 s and is refused with a 2 s retry.
    auto fourth = acquire(client("10.0.0.2", kPlayerAgent, true), stream("f4", kGiB, 0, 10));
    EXPECT_FALSE(fourth->done);
    advance(1999ms);
    EXPECT_FALSE(fourth->done);
    advance(1ms);
    ASSERT_TRUE(fourth->done);
    EXPECT_FALSE(fourth->lease);
    EXPECT_EQ(fourth->rejected_retry_after, 2.0);

    // A slot that frees within the wait goes to the waiting probe.
    auto fifth = acquire(client("10.0.0.3", kPlayerAgent, true), stream("f5", kGiB, 0, 10));
    advance(500ms);
    EXPECT_FALSE(fifth->done);
    controller.release(probes[0]);
    settle();
    ASSERT_TRUE(fifth->done);
    ASSERT_TRUE(fifth->lease);
    EXPECT_EQ(fifth->lease->kind, StreamKind::probe);

    // Without playback the limit is 8: the ninth concurrent probe is refused.
    controller.release(playback);
    for (int i = 0; i < 5; ++i)
        probes.push_back(
            admitted(client("10.0.0.4", kPlayerAgent, true), stream("g" + std::to_string(i), kGiB, 0, 10)));
    EXPECT_EQ(controller.snapshot().probe_total, 8);
    auto ninth = acquire(client("10.0.0.5", kPlayerAgent, true), stream("g9", kGiB, 0, 10));
    advance(2s);
    ASSERT_TRUE(ninth->done);
    EXPECT_EQ(ninth->rejected_retry_after, 2.0);
}

class AdmissionLimits : public Admission
{
protected:
    static AdmissionParameters limits()
    {
        AdmissionParameters p;
        p.probe_max_active_idle = 10;
        p.probe_max_per_client_idle = 2;
        p.probe_max_per_channel_idle = 3;
        return p;
    }

    AdmissionLimits()
        : Admission(limits())
    {}
};

TEST_F(AdmissionLimits, ProbeSlotsAreCountedPerClientAndPerChannel)
{
    (void)admitted(client("a", kPlayerAgent, true), stream("1", kGiB, 0, 10, "x.mkv", "-100A"));
    (void)admitted(client("a", kPlayerAgent, true), stream("2", kGiB, 0, 10, "x.mkv", "-100B"));
    auto third_of_client =
        acquire(client("a", kPlayerAgent, true), stream("3", kGiB, 0, 10, "x.mkv", "-100C"));
    EXPECT_FALSE(third_of_client->done); // the client has its 2
    (void)admitted(client("b", kPlayerAgent, true), stream("4", kGiB, 0, 10, "x.mkv", "-100A"));
    (void)admitted(client("c", kPlayerAgent, true), stream("5", kGiB, 0, 10, "x.mkv", "-100A"));
    auto fourth_on_channel =
        acquire(client("d", kPlayerAgent, true), stream("6", kGiB, 0, 10, "x.mkv", "-100A"));
    EXPECT_FALSE(fourth_on_channel->done); // channel A has its 3
    (void)admitted(client("d", kPlayerAgent, true), stream("7", kGiB, 0, 10, "x.mkv", "-100D"));
    advance(2s);
    EXPECT_TRUE(third_of_client->rejected_retry_after && fourth_on_channel->rejected_retry_after);
}

TEST_F(Admission, LongProbeBecomesPlaybackWhenAlone)
{
    const auto probe = admitted(client("10.0.0.2", kPlayerAgent, true), stream("a", kGiB, 0, 10));
    advance(7999ms);
    EXPECT_EQ(probe->kind, StreamKind::probe);
    advance(1ms);
    EXPECT_EQ(probe->kind, StreamKind::playback);
    EXPECT_TRUE(probe->promoted);
    EXPECT_EQ(probe->original_kind, StreamKind::probe);
    EXPECT_EQ(controller.snapshot().playback_total, 1);
    EXPECT_EQ(controller.snapshot().probe_total, 0);
    // From now on the limits of playback time apply to everybody: 3 probes, then a wait.
    for (int i = 0; i < 3; ++i)
        (void)admitted(client("10.0.0." + std::to_string(10 + i), kPlayerAgent, true),
                       stream("b" + std::to_string(i), kGiB, 0, 10));
    EXPECT_FALSE(acquire(client("10.0.0.20", kPlayerAgent, true), stream("c", kGiB, 0, 10))->done);
}

TEST_F(Admission, ProbesOfABusyClientAreNotPromoted)
{
    const auto first = admitted(client("10.0.0.2", kPlayerAgent, true), stream("a", kGiB, 0, 10));
    const auto second = admitted(client("10.0.0.2", kPlayerAgent, true), stream("b", kGiB, 0, 10));
    advance(9s);
    EXPECT_EQ(first->kind, StreamKind::probe);
    EXPECT_EQ(second->kind, StreamKind::probe);
    // Released before its age, a probe is never promoted afterwards.
    const auto short_lived = admitted(client("10.0.0.3", kPlayerAgent, true), stream("c", kGiB, 0, 10));
    controller.release(first);
    controller.release(second);
    controller.release(short_lived);
    advance(9s);
    EXPECT_EQ(short_lived->kind, StreamKind::probe);
    EXPECT_EQ(controller.snapshot().active_total, 0);
}

TEST_F(Admission, PlaybackPreemptsTheOldestProbesOfOtherFiles)
{
    std::vector<LeasePtr> probes;
    std::vector<int> cancelled(5, 0);
    for (int i = 0; i < 5; ++i) {
        // The oldest probe reads the very file the playback will ask for.
        const std::string message = i == 0 ? "same" : "f" + std::to_string(i);
        probes.push_back(admitted(client("10.0.0.2", kPlayerAgent, true), stream(message, kGiB, 0, 10)));
        controller.attach_task(probes.back(),
                               {[] { return true; },
                                [&cancelled, i] {
                                    ++cancelled[i];
                                }});
    }
    (void)admitted(client("10.0.0.1", kPlayerAgent), stream("same", kGiB, kGiB / 2, kGiB / 2 + 10));
    EXPECT_EQ(cancelled, (std::vector<int>{0, 1, 1, 0, 0}));
    EXPECT_FALSE(probes[0]->cancel_requested);
    EXPECT_TRUE(probes[1]->cancel_requested && probes[2]->cancel_requested);
    EXPECT_EQ(controller.snapshot().probe_total, 5); // counters fall only when the streams release
    controller.release(probes[1]);
    controller.release(probes[2]);
    EXPECT_EQ(controller.snapshot().probe_total, 3);
}

TEST_F(Admission, ProbeStoppedBeforeItsTaskHasTheTaskCancelledOnAttach)
{
    std::vector<LeasePtr> probes;
    for (int i = 0; i < 4; ++i)
        probes.push_back(
            admitted(client("10.0.0.2", kPlayerAgent, true), stream("f" + std::to_string(i), kGiB, 0, 10)));
    (void)admitted(client("10.0.0.1", kPlayerAgent), stream("p", kGiB, 10, 20));
    ASSERT_TRUE(probes[0]->cancel_requested);
    int cancelled = 0;
    controller.attach_task(probes[0],
                           {[] { return true; },
                            [&cancelled] {
                                ++cancelled;
                            }});
    EXPECT_EQ(cancelled, 1);
    // A task that already ended, or a lease already given back, is left alone.
    controller.attach_task(probes[1],
                           {[] { return false; },
                            [&cancelled] {
                                ++cancelled;
                            }});
    controller.release(probes[2]);
    controller.attach_task(probes[2],
                           {[] { return true; },
                            [&cancelled] {
                                ++cancelled;
                            }});
    EXPECT_EQ(cancelled, 1);
}

TEST_F(Admission, LeasesNameTheSessionAndTheSharedBotsThatServeThem)
{
    // Two players read with the same shared bot: each lease names its own session and that bot, every
    // reader once in the order it joined; a note arriving after the release changes nothing.
    auto first = admitted(client("10.0.0.1", kPlayerAgent), stream("1", 8 * kMiB, 0, 1000));
    auto second = admitted(client("10.0.0.2", kPlayerAgent), stream("2", 8 * kMiB, 0, 1000, "other.mkv"));
    controller.note_reader(first, "10.0.0.1:movie.mkv", "@film1_bot");
    controller.note_reader(first, "10.0.0.1:movie.mkv", "@film2_bot");
    controller.note_reader(first, "10.0.0.1:movie.mkv", "@film1_bot");
    controller.note_reader(second, "10.0.0.2:other.mkv", "@film1_bot");
    EXPECT_EQ(first->session_key, "10.0.0.1:movie.mkv");
    EXPECT_EQ(first->readers, (std::vector<std::string>{"@film1_bot", "@film2_bot"}));
    EXPECT_EQ(second->session_key, "10.0.0.2:other.mkv");
    EXPECT_EQ(second->readers, (std::vector<std::string>{"@film1_bot"}));
    controller.release(second);
    controller.note_reader(second, "10.0.0.2:other.mkv", "main-user");
    EXPECT_EQ(second->readers, (std::vector<std::string>{"@film1_bot"}));
    controller.release(first);
}

TEST_F(Admission, ReleasingTwiceCountsOnce)
{
    const auto playback = admitted(client("10.0.0.1", kPlayerAgent), stream("p", kGiB, 10, 20));
    const auto probe = admitted(client("10.0.0.1", kPlayerAgent, true), stream("q", kGiB, 0, 10));
    EXPECT_EQ(controller.snapshot().active_total, 2);
    for (int i = 0; i < 2; ++i) {
        controller.release(playback);
        controller.release(probe);
        controller.release(nullptr);
        const auto snapshot = controller.snapshot();
        EXPECT_EQ(snapshot.active_total, 0);
        EXPECT_EQ(snapshot.playback_total, 0);
        EXPECT_EQ(snapshot.probe_total, 0);
    }
    EXPECT_TRUE(controller.active_for_client("10.0.0.1").empty());
    EXPECT_EQ(StreamAdmissionRejected("x", 0).retry_after(), 1.0);
}

} // namespace
} // namespace qv::streaming::admission
