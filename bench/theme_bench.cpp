// The theme's hot paths, each against a baseline measured in the same run: refreshing one page (1000
// widgets and a 2000-row table) against Qt's own repolish of the same widgets; adapting a 20 kB page sheet
// against one lower-casing pass over the same text; and the dark-mode switch of the full window (the
// application's main window with every page built) against the switch as it was when each mode had an
// application sheet of its own: the sheet replaced, then every widget refreshed and repolished.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/null_ports.h"
#include "app/page_factories.h"
#include "base/text/ascii.h"
#include "bench/ratio_reporter.h"
#include "shell/main_window.h"
#include "shell/main_window_header.h"
#include "shell/startup_log.h"
#include "storage/index/index_db.h"
#include "ui/table_utils.h"
#include "ui/theme/dark_rewrite.h"
#include "ui/theme/stylesheets.h"
#include "ui/theme/theme_runtime.h"
#include "ui/theme/theme_tokens.h"

namespace {

/// A table-heavy page: 250 rows of frame, label, button and line edit, and a 2000-row table.
std::unique_ptr<QWidget> make_page()
{
    auto page = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(page.get());
    for (int i = 0; i < 249; ++i) {
        auto* frame = new QFrame;
        frame->setStyleSheet(QStringLiteral("QFrame { background: #ffffff; border: 1px solid #dfe7f2; }"));
        auto* row = new QVBoxLayout(frame);
        row->addWidget(new QLabel(QStringLiteral("Etichetta %1").arg(i)));
        row->addWidget(new QPushButton(QStringLiteral("Azione %1").arg(i)));
        row->addWidget(new QLineEdit);
        layout->addWidget(frame);
    }
    auto* table = new QTableWidget(2000, 4);
    table->setHorizontalHeaderLabels({"#", "Nome", "Stato", "Dimensione"});
    for (int r = 0; r < 2000; ++r)
        for (int c = 0; c < 4; ++c) {
            auto* item = new QTableWidgetItem(QStringLiteral("%1:%2").arg(r).arg(c));
            table->setItem(r, c, item);
            if (c == 2)
                qv::ui::set_item_theme_colors(item, "success_text");
        }
    layout->addWidget(table);
    return page;
}

std::string make_sheet()
{
    const std::string block =
        "QFrame#card { background: #ffffff; border: 1px solid #dfe7f2; color: #162033; }\n"
        "QLabel#muted { color: #64748b; background: #fafafa; }\n"
        "QPushButton:hover { background: #eef6ff; border-color: #8cbff4; }\n"
        "QWidget#panel { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, "
        "stop:0 #ffffff, stop:1 #eeeeee); }\n";
    std::string sheet;
    while (sheet.size() < 20 * 1024)
        sheet += block;
    return sheet;
}

/// The first visit of a lazily built page: the mode has not changed since the page was built.
void BM_RefreshWidgetTree(benchmark::State& state)
{
    const auto page = make_page();
    qApp->setProperty(qv::ui::kDarkModeProperty, false);
    for (auto _ : state)
        qv::ui::refresh_widget_tree(page.get(), std::nullopt, false);
    state.counters["widgets"] = static_cast<double>(page->findChildren<QWidget*>().size() + 1);
}

/// A mode switch: every page sheet and item colour changes.
void BM_RefreshWidgetTreeModeSwitch(benchmark::State& state)
{
    const auto page = make_page();
    bool dark = false;
    for (auto _ : state) {
        dark = !dark;
        qApp->setProperty(qv::ui::kDarkModeProperty, dark);
        qv::ui::refresh_widget_tree(page.get(), std::nullopt, dark);
    }
}

void BM_RepolishBaseline(benchmark::State& state)
{
    const auto page = make_page();
    for (auto _ : state) {
        for (QWidget* w : page->findChildren<QWidget*>()) {
            w->style()->unpolish(w);
            w->style()->polish(w);
        }
    }
}

// --- the full window -------------------------------------------------------------------------------------

std::filesystem::path g_db;

/// The main window as the application builds it (its ports and page factories), shown, with every lazy
/// page built.
std::unique_ptr<qv::shell::MainWindow> make_full_window()
{
    qv::shell::MainWindowServices services;
    services.ports = qv::app::null_ports();
    services.pages = qv::app::page_factories();
    services.db_path = g_db;
    services.close_log_on_shutdown = false;
    auto window = std::make_unique<qv::shell::MainWindow>(std::move(services));
    window->resize(1536, 864);
    window->show();
    window->add_authenticated_tabs();
    for (const auto& [attr, index] : window->tab_attr_to_index())
        if (attr != "file_manager_tab")
            window->lazy_pages().load(index, true);
    QApplication::processEvents();
    return window;
}

// The switch as it was before, kept here as the baseline: every refresh step ends in a repolish of the
// widget, first for every visible widget of the application, then for every widget of each loaded page.
void whole_tree_refresh_one(QWidget* widget, const QFont& font, bool dark)
{
    widget->setFont(font);
    qv::ui::configure_responsive_table(widget);
    if (auto* aware = dynamic_cast<qv::ui::ThemeAware*>(widget))
        aware->apply_modern_style();
    if (auto* view = qobject_cast<QAbstractItemView*>(widget))
        qv::ui::retint_item_view(view);
    qv::ui::adapt_widget_local_stylesheet(widget, dark);
    qv::ui::fit_button_text(widget);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->updateGeometry();
    widget->update();
}

void whole_tree_refresh_all(const std::vector<QPointer<QWidget>>& widgets, const QFont& font, bool dark)
{
    for (const QPointer<QWidget>& widget : widgets)
        if (widget)
            whole_tree_refresh_one(widget, font, dark);
}

void whole_tree_switch(qv::shell::MainWindow& window, bool dark)
{
    QApplication* app = qApp;
    app->setProperty(qv::ui::kDarkModeProperty, dark);
    QFont font(QStringLiteral("Inter"));
    font.setPixelSize(qv::ui::theme_tokens(dark, 1.0).text_px);
    QApplication::setFont(font);
    QApplication::setPalette(qv::ui::quiverly_palette(dark, 1.0));
    app->setStyleSheet(QString::fromStdString(qv::ui::quiverly_stylesheet(1.0, dark)));
    std::vector<QPointer<QWidget>> visible;
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->isVisibleTo(widget->window()))
            visible.emplace_back(widget);
    whole_tree_refresh_all(visible, font, dark);
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (QLayout* layout = top->layout()) {
            layout->invalidate();
            layout->activate();
        }
        top->update();
    }
    window.apply_modern_style();
    QTabWidget* stack = window.tab_widget();
    for (int i = 0; i < stack->count(); ++i) {
        QWidget* page = stack->widget(i);
        if (auto* area = qobject_cast<QScrollArea*>(page); area != nullptr && area->widget() != nullptr)
            page = area->widget();
        std::vector<QPointer<QWidget>> tree{page};
        for (QWidget* child : page->findChildren<QWidget*>())
            tree.emplace_back(child);
        whole_tree_refresh_all(tree, font, dark);
        if (QLayout* layout = page->layout()) {
            layout->invalidate();
            layout->activate();
        }
    }
    window.header()->sync_dark_mode_button();
}

template <class Switch> void run_switches(benchmark::State& state, Switch&& switch_to)
{
    // Each run starts from the application's own sheet: the baseline leaves one sheet per mode behind.
    qv::ui::apply_quiverly_theme(qApp, 1.0, false);
    const auto window = make_full_window();
    bool dark = false;
    for (auto _ : state) {
        dark = !dark;
        switch_to(*window, dark);
        state.PauseTiming();
        QApplication::processEvents(); // queued adaptations, timers and paints, outside the measure
        state.ResumeTiming();
    }
    state.counters["widgets"] = static_cast<double>(window->findChildren<QWidget*>().size() + 1);
    window->shut_down();
}

void BM_ThemeSwitchFullWindow(benchmark::State& state)
{
    run_switches(state,
                 [](qv::shell::MainWindow& window, bool dark) { window.apply_dark_mode_change(dark); });
}

void BM_ThemeSwitchWholeTreeBaseline(benchmark::State& state)
{
    run_switches(state, [](qv::shell::MainWindow& window, bool dark) { whole_tree_switch(window, dark); });
}

void BM_AdaptLocalStylesheet(benchmark::State& state)
{
    const std::string sheet = make_sheet();
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::ui::adapt_local_stylesheet(sheet, true));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sheet.size()));
}

void BM_LowerCaseBaseline(benchmark::State& state)
{
    const std::string sheet = make_sheet();
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::text::to_lower_ascii(sheet));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sheet.size()));
}

BENCHMARK(BM_RefreshWidgetTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshWidgetTreeModeSwitch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepolishBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThemeSwitchFullWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThemeSwitchWholeTreeBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdaptLocalStylesheet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LowerCaseBaseline)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    char pattern[] = "/tmp/qv_theme_bench.XXXXXX";
    const char* root = ::mkdtemp(pattern);
    if (root == nullptr)
        return 1;
    ::setenv("QUIVERLY_DATA_DIR", root, 1);
    ::setenv("QUIVERLY_ROOT", root, 1);
    g_db = std::filesystem::path(root) / "database.db";
    if (!qv::storage::index::create_tables(g_db))
        return 1;
    // The window logs every step; the benchmark measures the work, not the console.
    qv::shell::startup_logger()->set_level(qv::log::level::warn);
    qv::shell::window_logger()->set_level(qv::log::level::off);
    QApplication app(argc, argv);
    qv::ui::apply_quiverly_theme(&app, 1.0, false);
    benchmark::Initialize(&argc, argv);
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_RefreshWidgetTree", "BM_RepolishBaseline");
    reporter.print_ratio("BM_RefreshWidgetTreeModeSwitch", "BM_RepolishBaseline");
    reporter.print_ratio("BM_ThemeSwitchFullWindow", "BM_ThemeSwitchWholeTreeBaseline");
    reporter.print_ratio("BM_AdaptLocalStylesheet", "BM_LowerCaseBaseline");
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
