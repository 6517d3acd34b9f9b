// The theme's two hot paths, each against a baseline measured in the same run: refreshing one page
// (1000 widgets and a 2000-row table) against Qt's own repolish of the same widgets, and adapting a 20 kB
// page sheet against one lower-casing pass over the same text.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include "base/text/ascii.h"
#include "bench/ratio_reporter.h"
#include "ui/theme/dark_rewrite.h"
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
BENCHMARK(BM_AdaptLocalStylesheet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LowerCaseBaseline)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qv::ui::apply_quiverly_theme(&app, 1.0, false);
    benchmark::Initialize(&argc, argv);
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_RefreshWidgetTree", "BM_RepolishBaseline");
    reporter.print_ratio("BM_RefreshWidgetTreeModeSwitch", "BM_RepolishBaseline");
    reporter.print_ratio("BM_AdaptLocalStylesheet", "BM_LowerCaseBaseline");
    benchmark::Shutdown();
    return 0;
}
