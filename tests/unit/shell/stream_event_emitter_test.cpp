#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <QVariantMap>

#include "base/loop.h"
#include "shell/stream_event_emitter.h"
#include "support/qt_wait.h"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s; // a bound that only a hang would reach

/// Records what the server page would see, and on which thread.
struct Receiver
{
    explicit Receiver(StreamEventEmitter& emitter)
    {
        QObject::connect(&emitter,
                         &StreamEventEmitter::stream_started,
                         &context,
                         [this](const QString& name,
                                const QString& client,
                                const QString& agent,
                                const QVariant& thumbnail,
                                double id) {
                             record("started " + name + " " + client + " " + agent + " " +
                                    (thumbnail.isNull() ? "null" : "thumb") + " " +
                                    QString::number(id, 'f', 1));
                         });
        QObject::connect(&emitter,
                         &StreamEventEmitter::stream_progress,
                         &context,
                         [this](const QString& name, const QString&, const QVariant& progress, double) {
                             record("progress " + name + " " + progress.toString());
                         });
        QObject::connect(&emitter,
                         &StreamEventEmitter::stream_metadata,
                         &context,
                         [this](double, const QVariant& metadata) {
                             record("metadata " + metadata.toMap().value(QStringLiteral("bot")).toString());
                         });
        QObject::connect(&emitter,
                         &StreamEventEmitter::stream_stopped,
                         &context,
                         [this](const QString& name, const QString& client, double) {
                             record("stopped " + name + " " + client);
                         });
    }

    void record(const QString& event)
    {
        events.push_back(event.toStdString());
        on_gui_thread = on_gui_thread && QThread::currentThread() == QCoreApplication::instance()->thread();
    }

    bool wait_for(std::size_t count)
    {
        return qv::test::wait_until([this, count] { return events.size() >= count; });
    }

    QObject context;
    std::vector<std::string> events;
    bool on_gui_thread = true;
};

void report_stream(streaming::StreamEventPort& port)
{
    port.report_started("film.mkv", "192.168.1.5", "VLC/3", 1767225600.5);
    port.report_progress("film.mkv", "192.168.1.5", 42.5, 1767225600.5);
    port.report_metadata(1767225600.5, {{"bot", "main-user"}, {"speed", 1.5}});
    port.report_stopped("film.mkv", "192.168.1.5", 1767225600.5);
}

/// Runs `report` on the loop's thread and returns once it has run.
bool report_from(Loop& loop, const std::function<void()>& report)
{
    return loop
        .submit(
            [](std::function<void()> call) -> boost::asio::awaitable<void> {
                call();
                co_return;
            }(report),
            kWait)
        .ok();
}

TEST(StreamEvents, ReportsFromTheLoopThreadReachTheGuiThreadInOrder)
{
    StreamEventEmitter emitter;
    Receiver receiver(emitter);
    Loop loop("stream-loop");
    loop.start();
    ASSERT_TRUE(report_from(loop, [&emitter] { report_stream(emitter); }));
    EXPECT_TRUE(receiver.events.empty()); // posted, not yet delivered
    ASSERT_TRUE(receiver.wait_for(4));
    EXPECT_EQ(receiver.events,
              (std::vector<std::string>{"started film.mkv 192.168.1.5 VLC/3 null 1767225600.5",
                                        "progress film.mkv 42.5",
                                        "metadata main-user",
                                        "stopped film.mkv 192.168.1.5"}));
    EXPECT_TRUE(receiver.on_gui_thread);
}

TEST(StreamEvents, ReportOnTheGuiThreadIsEmittedAtOnce)
{
    StreamEventEmitter emitter;
    Receiver receiver(emitter);
    emitter.report_stopped("a.mp3", "::1", 1.0);
    EXPECT_EQ(receiver.events, (std::vector<std::string>{"stopped a.mp3 ::1"}));
}

TEST(StreamEvents, ClosingDownEmitsNothing)
{
    StreamEventEmitter emitter;
    Receiver receiver(emitter);
    Loop loop("stream-loop");
    loop.start();
    // Queued from the loop right before the application quits: dropped when it comes to delivery.
    QTimer::singleShot(0, [&loop, &emitter] {
        (void)report_from(loop, [&emitter] { emitter.report_stopped("late.mkv", "10.0.0.1", 2.0); });
        QCoreApplication::quit();
    });
    EXPECT_EQ(QCoreApplication::exec(), 0); // emits aboutToQuit on the way out
    QCoreApplication::processEvents();
    EXPECT_TRUE(receiver.events.empty());
    ASSERT_TRUE(report_from(loop, [&emitter] { report_stream(emitter); }));
    report_stream(emitter);
    QCoreApplication::processEvents();
    EXPECT_TRUE(receiver.events.empty());
}

TEST(StreamEvents, JsonValuesKeepTheirKind)
{
    EXPECT_TRUE(json_to_variant(nullptr).isNull());
    EXPECT_EQ(json_to_variant(42).toLongLong(), 42);
    EXPECT_EQ(json_to_variant(42).userType(), QMetaType::LongLong);
    EXPECT_EQ(json_to_variant(0.25).toDouble(), 0.25);
    EXPECT_EQ(json_to_variant("testo è").toString(), QString::fromUtf8("testo è"));
    const auto map = json_to_variant({{"rate", 2}, {"bots", {"a", "b"}}}).toMap();
    EXPECT_EQ(map.value("rate").toInt(), 2);
    EXPECT_EQ(map.value("bots").toList().size(), 2);
}

} // namespace
} // namespace qv::shell
