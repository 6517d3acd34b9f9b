// The icon picker offscreen over the committed emoji catalogue: opened until its first tab shows, beside
// the same dialog with every tab filled, in the same run (ratio at the end).
//   qv_pages_bench
#include <filesystem>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTabWidget>

#include "bench/ratio_reporter.h"
#include "pages/bot_users/icon_picker.h"
#include "ui/prompter.h"

namespace {

namespace bu = qv::pages::bot_users;

std::filesystem::path catalogue_path()
{
    return std::filesystem::path(QV_BENCH_SOURCE_DIR) / "resources/plugin/bot/emoji.json";
}

/// Refuses every box (the catalogue is the committed one, so none is expected).
class NoPrompter final : public qv::ui::Prompter
{
public:
    // A message box aborts the process at once, so a run in which the dialog reports something
    // ends without printing a ratio. The questions below are declined without opening a window,
    // since nobody could answer them and a modal box would stall the loop.
    void show_box(qv::ui::BoxKind, QWidget*, const QString&, const QString&) override { std::abort(); }

    bool ask_yes_no(QWidget*, const QString&, const QString&, bool) override { return false; }

    std::optional<QString> ask_text(QWidget*, const QString&, const QString&) override { return {}; }

    std::optional<QString> ask_text_from(QWidget*, const QString&, const QString&, const QString&) override
    {
        return {};
    }

    std::optional<int> ask_int(QWidget*, const QString&, const QString&, int, int, int) override
    {
        return {};
    }

    std::optional<QColor> ask_color(QWidget*, const QString&, const QColor&) override { return {}; }

    std::optional<QString> ask_secret(QWidget*, const QString&, const QString&) override { return {}; }

    bool ask_ok_cancel(
        qv::ui::BoxKind, QWidget*, const QString&, const QString&, const QString&, const QString&) override
    {
        return false;
    }

    std::optional<QString> ask_save_file(QWidget*, const QString&, const QString&, const QString&) override
    {
        return {};
    }

    std::optional<QString> ask_open_file(QWidget*, const QString&, const QString&, const QString&) override
    {
        return {};
    }

    std::optional<int> ask_choice(qv::ui::BoxKind,
                                  QWidget*,
                                  const QString&,
                                  const QString&,
                                  const QString&,
                                  const std::vector<qv::ui::ChoiceButton>&,
                                  int,
                                  int) override
    {
        return {};
    }

    std::optional<QString> ask_directory(QWidget*, const QString&) override { return {}; }
};

// Building, showing and destroying the dialog all fall inside the timed loop. Both benchmarks
// share this body, so their times differ only by the walk over the tabs.
void open_picker(benchmark::State& state, bool every_tab)
{
    // Declared outside the loop because each dialog is given its address: it must outlive them
    // all.
    NoPrompter prompter;
    (void)bu::emoji_catalogue(catalogue_path()); // read once, as the page warms it on its thread
    for (auto _ : state) {
        bu::IconPickerDialog dialog(nullptr, catalogue_path(), &prompter);
        // The walk ends on the last tab, so with 8 tabs the dialog is then shown at index 7, while
        // the other case shows the tab its constructor left current.
        if (every_tab)
            for (int i = 0; i < dialog.tabs()->count(); ++i)
                dialog.tabs()->setCurrentIndex(i);
        dialog.show();
        // show() leaves layout and paint events in the queue; without this call their cost would
        // be missing from the time.
        QApplication::processEvents();
        benchmark::DoNotOptimize(dialog.tabs()->currentIndex());
    }
}

void BM_IconPickerOpen(benchmark::State& state)
{
    open_picker(state, false);
}

void BM_IconPickerAllTabs(benchmark::State& state)
{
    open_picker(state, true);
}

// Iterations and UseRealTime add "/iterations:5/real_time" to the reported name. Change them
// together with the strings in main, or print_ratio finds no entry and silently prints nothing.
BENCHMARK(BM_IconPickerOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_IconPickerAllTabs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so the variable must be set
    // before that. A non-empty value from the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The first name is divided by the second: 20 ms against 80 ms prints 0.25.
    return qv::bench::run_with_ratios(
        argc,
        argv,
        {{"BM_IconPickerOpen/iterations:5/real_time", "BM_IconPickerAllTabs/iterations:5/real_time"}});
}
