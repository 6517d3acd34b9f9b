// Construction of the main window offscreen over an existing index, as the application builds it (its
// ports and page factories), against a plain window with as many labels as the main window has widgets,
// measured in the same run. Also the TV-app administration page's full reload (5000 users, 500 invites,
// 500 backups, 300 log rows: the reads on its reader, the seven tables filled) after an action (a log row
// written, a user moved to the top), against the same store reads alone, with the GUI thread's share of the
// reload's time (its CPU time over the wall time).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/null_ports.h"
#include "app/page_factories.h"
#include "bench/ratio_reporter.h"
#include "pages/server/tv_admin/tv_admin_tab.h"
#include "shell/main_window.h"
#include "shell/startup_log.h"
#include "storage/index/index_db.h"
#include "storage/index/tv_admin.h"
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
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
