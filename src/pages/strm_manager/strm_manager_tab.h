#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QThread> // WorkerHolder::get() names it
#include <QWidget>

#include "base/stop_token.h"
#include "streaming/strm/strm_mirrors.h"
#include "ui/gui_relay.h"
#include "ui/page_hooks.h"
#include "ui/theme/theme_runtime.h"
#include "ui/worker_holder.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::ui {
class Prompter;
} // namespace qv::ui

namespace qv::pages::strm_manager {

/// What the STRM page needs of the window.
struct StrmManagerServices
{
    std::shared_ptr<WorkerPool> pool; // the mirrors file, the analyses and the folder names
    /// The mirrors file, asked on the pool; none: streaming::strm::default_mirrors_path().
    std::function<std::filesystem::path()> mirrors_file;
    /// The runs' link bases and index, read on the pool; none: a build without the media server, where
    /// the page lists its mirrors but cannot analyse or sync them.
    std::function<streaming::strm::StrmFolderOptions()> options;
    /// The index folder picker of "Aggiungi": the chosen folder id, none when cancelled.
    std::function<std::optional<std::string>(QWidget* parent, const QString& title)> pick_folder;
    ui::Prompter* prompter = nullptr; // none: Qt's own boxes
};

/// "Gestione STRM": the STRM mirrors made so far (an index folder mirrored into a local directory), each
/// row with its analysis; "Sincronizza" runs the selected mirrors (none selected: all) one after another
/// with progress and a stop, and ends with every counter of each run. "Rimuovi" forgets a mirror and
/// touches no file. Reads, analyses and edits run on the pool; a sync runs on its StrmGeneratorThread.
/// Thread: the GUI thread.
class StrmManagerTab final : public QWidget, public ui::PageWork, public ui::ThemeAware
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StrmManagerTab)

public:
    enum Column
    {
        kFolderColumn,
        kDestinationColumn,
        kStatusColumn,
        kStrmColumn,
        kMissingColumn,
        kInvalidColumn,
        kObsoleteColumn,
        kSidecarColumn,
        kColumnCount,
    };

    explicit StrmManagerTab(StrmManagerServices services, QWidget* parent = nullptr);
    ~StrmManagerTab() override;

    [[nodiscard]] bool has_running_work() const override;
    void apply_modern_style() override;

    /// No read, analysis, edit or sync under way.
    [[nodiscard]] bool idle() const;

    [[nodiscard]] bool syncing() const { return m_syncing; }

    [[nodiscard]] QTableWidget* table() const { return m_table; }

    [[nodiscard]] QString status_text() const;

    [[nodiscard]] QProgressBar* progress_bar() const { return m_progress; }

    [[nodiscard]] const std::vector<streaming::strm::StrmMirror>& mirrors() const { return m_mirrors; }

    /// The mirrors read again, each analysed.
    void reload();
    /// "Aggiungi": an index folder from the picker, then its local directory.
    void add_mirror();
    void add_mirror(const std::string& folder_id, const QString& destination);
    /// "Rimuovi": the selected mirrors forgotten after a question; their files stay.
    void remove_selected();
    /// "Analizza": the selected mirrors (none: all) analysed again.
    void analyze_selected();
    /// "Sincronizza": the selected mirrors (none: all), one after another.
    void sync_selected();
    /// "Interrompi": the run in hand stops at its next entry (it removes nothing) and the rest do not start.
    void stop();

Q_SIGNALS:
    /// The mirrors were read (or the read failed); their analyses follow.
    void mirrors_loaded();
    /// Every analysis asked for has arrived.
    void analyses_done();
    /// A sync ended, with the text the person was shown.
    void sync_finished(const QString& text);

private:
    struct RunOutcome
    {
        QString label;
        QString text;
        bool failed = false;
    };

    void build();
    void run(std::function<std::function<void()>()> job);
    void show_mirrors(std::vector<streaming::strm::StrmMirror> mirrors, const QString& error);
    void analyze_rows(std::vector<int> rows);
    void show_analysis(int generation,
                       int row,
                       const streaming::strm::StrmAnalysis& analysis,
                       const QString& name);
    void start_next_sync();
    void on_sync_done(const QString& text, bool failed);
    void end_sync();
    void refresh_buttons();
    [[nodiscard]] std::vector<int> selected_rows(bool all_when_none) const;
    [[nodiscard]] ui::Prompter& prompter() const;

    StrmManagerServices m_services;
    std::vector<streaming::strm::StrmMirror> m_mirrors;
    int m_generation = 0;
    int m_pending = 0; // reads, analyses and edits under way on the pool
    bool m_syncing = false;
    std::deque<int> m_sync_queue; // rows still to sync
    int m_sync_row = -1;
    int m_sync_count = 0;
    std::vector<RunOutcome> m_outcomes;
    bool m_stopped = false;
    std::optional<streaming::strm::StrmFolderOptions> m_sync_options;
    StopSource m_analysis_stop;
    ui::WorkerHolder m_worker;
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
    const std::shared_ptr<ui::GuiRelay> m_relay = ui::GuiRelay::make(this);

    QLabel* m_title = nullptr;
    QTableWidget* m_table = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_result = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_stop_button = nullptr;
    std::vector<QPushButton*> m_actions;
};

} // namespace qv::pages::strm_manager
