// Construction of the main window offscreen over an existing index, as the application builds it (its
// ports and page factories), against a plain window with as many labels as the main window has widgets,
// measured in the same run.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "app/null_ports.h"
#include "app/page_factories.h"
#include "bench/ratio_reporter.h"
#include "shell/main_window.h"
#include "shell/startup_log.h"
#include "storage/index/index_db.h"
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
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
