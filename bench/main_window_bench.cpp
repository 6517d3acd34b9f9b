// Construction of the main window offscreen over an existing index, as the application builds it (its
// ports and page factories), against a plain window with as many labels as the main window has widgets,
// measured in the same run. Also the TV-app administration page's full reload (5000 users, 500 invites,
// 500 backups, 300 log rows: the reads on its reader, the seven tables filled) after an action (a log row
// written, a user moved to the top), against the same store reads alone, with the GUI thread's share of the
// reload's time (its CPU time over the wall time). And the Server page under 50 live streams (progress ten
// times a second and metadata once a second each, reported from another thread as the server reports, for
// ten simulated seconds): its whole cost against the same events queued to a bare receiver, and its longest
// GUI-thread step against one full repaint of the page with its 50 cards.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/null_ports.h"
#include "app/page_factories.h"
#include "base/clock.h"
#include "bench/ratio_reporter.h"
#include "pages/server/server_tab.h"
#include "pages/server/stream_cards/stream_board.h"
#include "pages/server/tv_admin/tv_admin_tab.h"
#include "shell/main_window.h"
#include "shell/startup_log.h"
#include "shell/stream_event_emitter.h"
#include "storage/index/index_db.h"
#include "storage/index/tv_admin.h"
#include "streaming/streamer/active_streamers.h"
#include "ui/theme/theme_tokens.h"

namespace {

namespace fs = std::filesystem;

fs::path g_db;
int g_widgets = 0;

std::unique_ptr<qv::shell::MainWindow> make_window()
{
    qv::shell::MainWindowServices services;
    services.ports = qv::app::null_ports();
    services.pages = qv::app::page_factories();
    services.db_path = g_db;
    services.close_log_on_shutdown = false;
    return std::make_unique<qv::shell::MainWindow>(std::move(services));
}

void BM_MainWindowConstruction(benchmark::State& state)
{
    for (auto _ : state) {
        auto window = make_window();
        benchmark::DoNotOptimize(window.get());
        state.PauseTiming();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["widgets"] = g_widgets;
}

void BM_PlainWindowBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        auto window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        for (int i = 0; i < g_widgets; ++i)
            layout->addWidget(new QLabel(QStringLiteral("Quiverly")));
        window->resize(1536, 864);
        benchmark::DoNotOptimize(window.get());
        state.PauseTiming();
        window.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_MainWindowConstruction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWindowBaseline)->Unit(benchmark::kMillisecond);

fs::path g_tv_db;

/// 5000 users (every tenth with a joined permission), 500 invites, 500 backups and 300 log rows.
bool fill_tv_admin(const fs::path& db)
{
    if (!qv::storage::index::tv_admin::init_tv_admin_db(db).ok())
        return false;
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(conn);
    const std::string now = "2026-01-01 10:00:00";
    for (int i = 0; i < 5000; ++i) {
        const std::string uuid = "user-" + std::to_string(i);
        SQLite::Statement user(conn,
                               "INSERT INTO tv_users(user_uuid, telegram_user_id, username, display_name, "
                               "created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?)");
        user.bind(1, uuid);
        user.bind(2, std::to_string(700000 + i));
        user.bind(3, "utente" + std::to_string(i));
        user.bind(4, "Utente " + std::to_string(i));
        user.bind(5, now);
        user.bind(6, now);
        user.exec();
        if (i % 10 == 0)
            conn.exec("INSERT INTO tv_user_channel_permissions(user_uuid, channel_id, status, created_at, "
                      "updated_at) VALUES('" +
                      uuid + "', '1001', 'joined', '" + now + "', '" + now + "')");
    }
    for (int i = 0; i < 500; ++i) {
        const std::string n = std::to_string(i);
        conn.exec(
            "INSERT INTO tv_invites(batch_uuid, invite_uuid, user_uuid, channel_id, status, created_at, "
            "updated_at) VALUES('b" +
            n + "', 'i" + n + "', 'user-" + n + "', '1001', 'pendente', '" + now + "', '" + now + "')");
        conn.exec(
            "INSERT INTO tv_user_backups(user_uuid, backup_uuid, channel_id, message_id, file_name, status, "
            "detected_at, created_at) VALUES('user-" +
            n + "', 'k" + n + "', '1002', '" + n + "', 'backup_" + n + ".enc', 'active', '" + now + "', '" +
            now + "')");
    }
    for (int i = 0; i < 300; ++i)
        conn.exec(
            "INSERT INTO tv_admin_logs(level, event, message, created_at) VALUES('INFO', 'bench', 'riga " +
            std::to_string(i) + "', '" + now + "')");
    tx.commit();
    return true;
}

double thread_cpu_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_TvAdminStoreReads5000(benchmark::State& state)
{
    for (auto _ : state) {
        auto data = qv::pages::server::tv_admin::read_page_data(g_tv_db);
        benchmark::DoNotOptimize(data);
    }
}

/// What an action leaves before its reload: one admin log row, and one user touched (newest, so first in
/// the users table and every row below moves down by one).
void act_on(const fs::path& db, int step)
{
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
    char when[32];
    std::snprintf(
        when, sizeof when, "2026-01-02 %02d:%02d:%02d", step / 3600 % 24, step / 60 % 60, step % 60);
    SQLite::Statement user(conn, "UPDATE tv_users SET updated_at = ? WHERE user_uuid = ?");
    user.bind(1, when);
    user.bind(2, "user-" + std::to_string(step * 7 % 5000));
    user.exec();
    SQLite::Statement log(conn,
                          "INSERT INTO tv_admin_logs(level, event, message, created_at) VALUES('INFO', "
                          "'bench', 'azione', ?)");
    log.bind(1, when);
    log.exec();
}

void BM_TvAdminReload5000(benchmark::State& state)
{
    qv::pages::server::tv_admin::TvAdminServices services;
    services.db = [] {
        return g_tv_db;
    };
    services.tick = std::chrono::hours(24);
    qv::pages::server::tv_admin::QuiverlyTvAdminTab page(std::move(services));
    const auto wait_reload = [&page](int before) {
        while (page.reloads() == before || !page.idle())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); // sleeps until the rows come
    };
    wait_reload(0);
    double gui = 0;
    double wall = 0;
    int step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        act_on(g_tv_db, ++step);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const double cpu = thread_cpu_seconds();
        const int before = page.reloads();
        page.reload_all();
        wait_reload(before);
        gui += thread_cpu_seconds() - cpu;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["users"] = page.table(0)->rowCount();
    state.counters["gui_share"] = wall > 0 ? gui / wall : 0;
}

BENCHMARK(BM_TvAdminStoreReads5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TvAdminReload5000)->Unit(benchmark::kMillisecond);

/// Simulated time for the page: the board reads it for its idle and cache times.
class SimClock final : public qv::Clock
{
public:
    [[nodiscard]] std::chrono::system_clock::time_point system_now() const override
    {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(m_elapsed);
    }

    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override
    {
        return std::chrono::steady_clock::time_point(std::chrono::hours(1)) + m_elapsed;
    }

    qv::Awaitable<void> sleep_until(std::chrono::steady_clock::time_point) override { co_return; }

    void advance(std::chrono::milliseconds step) { m_elapsed += step; }

    [[nodiscard]] std::chrono::milliseconds elapsed() const { return m_elapsed; }

private:
    std::chrono::milliseconds m_elapsed{0};
};

constexpr int kStreams = 50;
constexpr std::chrono::milliseconds kTick{100}; // ten progress reports a second per stream
constexpr int kTicks = 100;                     // ten simulated seconds

/// Receives the events and does nothing with them but count.
class BareReceiver final : public QObject
{
public:
    std::int64_t received = 0;

    void on_started(const QString&, const QString&, const QString&, const QVariant&, double) { ++received; }

    void on_progress(const QString&, const QString&, const QVariant&, double) { ++received; }

    void on_metadata(double, const QVariant&) { ++received; }
};

template <class Receiver, class Started, class Progress, class Metadata>
void connect_events(qv::shell::StreamEventEmitter& events,
                    Receiver* receiver,
                    Started started,
                    Progress progress,
                    Metadata metadata)
{
    using E = qv::shell::StreamEventEmitter;
    QObject::connect(&events, &E::stream_started, receiver, started, Qt::QueuedConnection);
    QObject::connect(&events, &E::stream_progress, receiver, progress, Qt::QueuedConnection);
    QObject::connect(&events, &E::stream_metadata, receiver, metadata, Qt::QueuedConnection);
}

std::string stream_file(int s)
{
    return "Film " + std::to_string(s) + " (2024) 1080p.mkv";
}

std::string stream_client(int s)
{
    return "10.0.0." + std::to_string(s + 10);
}

/// What the server reports during one tick, from a thread of its own: every stream's position, and the
/// metadata of the tenth of the streams whose second comes round.
void report_tick(qv::shell::StreamEventEmitter& events, const std::vector<double>& ids, int tick)
{
    std::thread reporter([&events, &ids, tick] {
        for (int s = 0; s < kStreams; ++s) {
            const double id = ids[static_cast<std::size_t>(s)];
            const double percent = static_cast<double>((tick + s) % 1000) / 10.0;
            events.report_progress(stream_file(s), stream_client(s), nlohmann::json(percent), id);
            if (tick % 10 == s % 10) {
                nlohmann::json meta = {{"channel_id", "-100" + std::to_string(1000 + s % 5)},
                                       {"message_id", std::to_string(40 + s)},
                                       {"bot_labels", {"bot1", "bot2"}},
                                       {"throughput_mib_s", 3.5 + s % 7},
                                       {"throughput_15s_mib_s", 3.1},
                                       {"throughput_60s_mib_s", 2.9},
                                       {"p95_ms", 180 + tick % 40},
                                       {"first_byte_ms", 420},
                                       {"bot_changes", tick / 50},
                                       {"timeouts", 0},
                                       {"file_kind", "video"},
                                       {"stream_mode", "range"}};
                events.report_metadata(id, meta);
            }
        }
    });
    reporter.join();
}

void start_streams(qv::shell::StreamEventEmitter& events, const std::vector<double>& ids)
{
    std::thread reporter([&events, &ids] {
        for (int s = 0; s < kStreams; ++s)
            events.report_started(stream_file(s),
                                  stream_client(s),
                                  "VLC/3.0.18 LibVLC/3.0.18",
                                  ids[static_cast<std::size_t>(s)]);
    });
    reporter.join();
    QCoreApplication::sendPostedEvents();
}

/// The live page as the composition root builds it: the stream events queued from the emitter.
struct IdleCanceller final : qv::streaming::StreamCanceller
{
    void cancel_stream(std::optional<double>) override {}
};

/// Stream ids for the bare receiver, which looks nothing up.
std::vector<double> plain_ids()
{
    std::vector<double> ids;
    for (int s = 0; s < kStreams; ++s)
        ids.push_back(1000 + s);
    return ids;
}

struct LivePage
{
    SimClock clock;
    qv::streaming::ActiveStreamers registry;
    std::shared_ptr<IdleCanceller> canceller = std::make_shared<IdleCanceller>();
    std::vector<double> ids;
    double longest_delivery = 0; // the longest step of each kind, in seconds
    double longest_flush = 0;
    double longest_paint = 0;
    qv::shell::StreamEventEmitter events;
    std::unique_ptr<qv::pages::server::ServerTab> page;

    LivePage()
    {
        qv::pages::server::ServerTabServices services;
        services.streams.clock = &clock;
        services.streams.registry = &registry;
        for (int s = 0; s < kStreams; ++s)
            ids.push_back(registry.add(0, canceller));
        services.streams.channel_info = [](const QString& id) {
            return qv::pages::server::ChannelInfo{QStringLiteral("Canale ") + id, 3, 2};
        };
        services.streams.log = [](const QString&) {
        };
        page = std::make_unique<qv::pages::server::ServerTab>(std::move(services));
        page->resize(1536, 864);
        page->show();
        using T = qv::pages::server::ServerTab;
        connect_events(
            events, page.get(), &T::on_stream_started, &T::on_stream_progress, &T::on_stream_metadata);
        start_streams(events, ids);
        page->board()->flush_cards();
        settle();
    }

    /// Lets the page take in what is queued (the channel reads on its worker included) and paint.
    void settle()
    {
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    /// Ten simulated seconds of load; answers the longest GUI-thread step in seconds. A step is the
    /// delivery of one tick's events, the flush of the cards, or the paint that follows.
    double run_load()
    {
        using clock_t = std::chrono::steady_clock;
        double longest = 0;
        const auto step = [&longest](double& kind_longest, auto&& work) {
            const auto start = clock_t::now();
            work();
            const double took = std::chrono::duration<double>(clock_t::now() - start).count();
            kind_longest = std::max(kind_longest, took);
            longest = std::max(longest, took);
        };
        for (int tick = 0; tick < kTicks; ++tick) {
            report_tick(events, ids, tick);
            step(longest_delivery, [] { QCoreApplication::sendPostedEvents(); });
            const auto before = clock.elapsed() / qv::pages::server::StreamBoard::kFlushEvery;
            clock.advance(kTick);
            // The flush timer's work, at its period in simulated time.
            if (clock.elapsed() / qv::pages::server::StreamBoard::kFlushEvery != before) {
                step(longest_flush, [this] { page->board()->flush_cards(); });
                step(longest_paint, [] { QCoreApplication::processEvents(); });
            }
        }
        return longest;
    }
};

std::unique_ptr<LivePage> g_live;

LivePage& live_page()
{
    if (!g_live)
        g_live = std::make_unique<LivePage>();
    return *g_live;
}

void BM_EventsQueuedBare(benchmark::State& state)
{
    qv::shell::StreamEventEmitter events;
    BareReceiver receiver;
    connect_events(
        events, &receiver, &BareReceiver::on_started, &BareReceiver::on_progress, &BareReceiver::on_metadata);
    const auto ids = plain_ids();
    start_streams(events, ids);
    for (auto _ : state) {
        for (int tick = 0; tick < kTicks; ++tick) {
            report_tick(events, ids, tick);
            QCoreApplication::sendPostedEvents();
        }
    }
    state.counters["events"] = static_cast<double>(receiver.received);
}

void BM_LiveCards50Streams(benchmark::State& state)
{
    auto& live = live_page();
    double longest = 0;
    for (auto _ : state)
        longest = std::max(longest, live.run_load());
    state.counters["cards"] = live.page->board()->card_count();
    state.counters["reflows"] = live.page->board()->reflows();
    state.counters["longest_step_ms"] = longest * 1000.0;
    state.counters["delivery_ms"] = live.longest_delivery * 1000.0;
    state.counters["flush_ms"] = live.longest_flush * 1000.0;
    state.counters["paint_ms"] = live.longest_paint * 1000.0;
}

void BM_LiveCardsMaxStall50(benchmark::State& state)
{
    auto& live = live_page();
    for (auto _ : state)
        state.SetIterationTime(live.run_load());
    state.counters["cards"] = live.page->board()->card_count();
}

void BM_ServerPageRepaint50(benchmark::State& state)
{
    auto& live = live_page();
    for (auto _ : state)
        live.page->repaint();
    state.counters["cards"] = live.page->board()->card_count();
}

BENCHMARK(BM_EventsQueuedBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveCards50Streams)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveCardsMaxStall50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerPageRepaint50)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    char pattern[] = "/tmp/qv_window_bench.XXXXXX";
    const char* root = ::mkdtemp(pattern);
    if (root == nullptr)
        return 1;
    ::setenv("QUIVERLY_DATA_DIR", root, 1);
    ::setenv("QUIVERLY_ROOT", root, 1);
    g_db = fs::path(root) / "database.db";
    if (!qv::storage::index::create_tables(g_db))
        return 1;
    g_tv_db = fs::path(root) / "tv_admin.db";
    if (!qv::storage::index::create_tables(g_tv_db) || !fill_tv_admin(g_tv_db))
        return 1;
    // The window logs every step; the benchmark measures the work, not the console.
    qv::shell::startup_logger()->set_level(qv::log::level::warn);
    qv::shell::window_logger()->set_level(qv::log::level::off);
    QApplication app(argc, argv);
    qv::ui::apply_quiverly_theme(&app, 1.0, false);
    g_widgets = static_cast<int>(make_window()->findChildren<QWidget*>().size());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    benchmark::Initialize(&argc, argv);
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_MainWindowConstruction", "BM_PlainWindowBaseline");
    reporter.print_ratio("BM_TvAdminReload5000", "BM_TvAdminStoreReads5000");
    reporter.print_ratio("BM_LiveCards50Streams", "BM_EventsQueuedBare");
    // A manual-time benchmark is reported under its name with "/manual_time".
    reporter.print_ratio("BM_LiveCardsMaxStall50/manual_time", "BM_ServerPageRepaint50");
    benchmark::Shutdown();
    g_live.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
