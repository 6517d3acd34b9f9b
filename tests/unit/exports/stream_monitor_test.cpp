// The live streams of share reads: one per address and file, progress, the 4 s linger on the clock, the
// stop handle, and names that report nothing.

#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "exports/webdav/stream_monitor.h"
#include "support/fake_clock.h"
#include "unit/exports/dav_world.h"

namespace qv::exports::test {
namespace {

class DavStreamMonitor : public ::testing::Test
{
protected:
    std::shared_ptr<webdav::StreamMonitor::Read> read(const std::string& address,
                                                      const std::string& name,
                                                      std::int64_t start,
                                                      std::function<void()> cancel = {})
    {
        webdav::MonitoredRead seen{address, "-1001:" + name, name, "VLC/3 [Quiverly-WebDAV]", start, 200};
        return monitor->begin(ioc.get_executor(), seen, std::move(cancel));
    }

    /// Moves virtual time and runs what came due.
    void pass(std::chrono::milliseconds step)
    {
        ioc.poll();
        ioc.restart();
        clock.advance(step);
        ioc.poll();
        ioc.restart();
    }

    boost::asio::io_context ioc;
    FakeClock clock;
    streaming::ActiveStreamers registry;
    std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
    std::shared_ptr<webdav::StreamMonitor> monitor = std::make_shared<webdav::StreamMonitor>(
        webdav::StreamMonitor::Options{&clock, [this]() -> std::shared_ptr<streaming::StreamEventPort> { return events; },
                                       &registry, std::chrono::milliseconds(4000)});
};

TEST_F(DavStreamMonitor, OneStreamPerAddressAndFileWithTheProgressOfEachRead)
{
    auto a = read("10.0.0.5", "film.mkv", 0);
    auto b = read("10.0.0.5", "film.mkv", 100);
    auto c = read("10.0.0.6", "film.mkv", 199);
    const auto started = events->of("started");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].detail, "VLC/3 [Quiverly-WebDAV]");
    EXPECT_EQ(started[0].stream_id, a->stream_id());
    EXPECT_EQ(a->stream_id(), b->stream_id());
    EXPECT_NE(a->stream_id(), c->stream_id());
    std::vector<std::string> percents;
    for (const auto& event : events->of("progress"))
        percents.push_back(event.detail);
    EXPECT_EQ(percents, (std::vector<std::string>{"0", "50", "99"}));
    EXPECT_EQ(registry.count(), 2u);
}

TEST_F(DavStreamMonitor, StopsFourSecondsAfterTheLastReadAndAReadWithinKeepsTheId)
{
    auto first = read("10.0.0.5", "film.mkv", 0);
    const double id = first->stream_id();
    first.reset();
    pass(std::chrono::milliseconds(3900));
    EXPECT_TRUE(events->of("stopped").empty());
    auto again = read("10.0.0.5", "film.mkv", 50);
    EXPECT_EQ(again->stream_id(), id);
    EXPECT_EQ(events->of("started").size(), 1u);
    pass(std::chrono::milliseconds(5000)); // a running read holds the stream however long it takes
    EXPECT_TRUE(events->of("stopped").empty());
    again.reset();
    pass(std::chrono::milliseconds(3900));
    EXPECT_TRUE(events->of("stopped").empty());
    pass(std::chrono::milliseconds(200));
    const auto stopped = events->of("stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].stream_id, id);
    EXPECT_FALSE(registry.contains(id));
    EXPECT_EQ(monitor->streams(), 0u);
}

TEST_F(DavStreamMonitor, CancelStreamStopsEveryReadAndTheNextReadGetsANewId)
{
    int cancelled = 0;
    auto a = read("10.0.0.5", "film.mkv", 0, [&cancelled] { ++cancelled; });
    auto b = read("10.0.0.5", "film.mkv", 10, [&cancelled] { ++cancelled; });
    const double id = a->stream_id();
    const auto handle = registry.find(id);
    ASSERT_NE(handle, nullptr);
    handle->cancel_stream(12345.0); // whatever the id
    EXPECT_EQ(cancelled, 2);
    EXPECT_EQ(events->of("stopped").size(), 1u);
    EXPECT_FALSE(registry.contains(id));
    a.reset();
    b.reset();
    pass(std::chrono::milliseconds(5000));
    EXPECT_EQ(events->of("stopped").size(), 1u); // the ended reads stop nothing more
    auto next = read("10.0.0.5", "film.mkv", 0);
    EXPECT_NE(next->stream_id(), id);
    EXPECT_EQ(events->of("started").size(), 2u);
}

TEST_F(DavStreamMonitor, ANameOutsideTheMediaExtensionsReportsNothing)
{
    EXPECT_EQ(read("10.0.0.5", "film.nfo", 0), nullptr);
    EXPECT_EQ(read("10.0.0.5", "README", 0), nullptr);
    EXPECT_TRUE(events->all().empty());
    EXPECT_EQ(registry.count(), 0u);
}

} // namespace
} // namespace qv::exports::test
