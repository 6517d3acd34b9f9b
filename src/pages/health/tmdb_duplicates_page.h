/*
 * Lets the user find, choose and delete duplicate TMDB copies, and handle split series folders,
 * from one page object that holds both the widgets and the state behind them. A search leaves its
 * result in the page's records, rendering shows a page of them as cards, and the selection is kept
 * apart from the checkboxes. The delete job starts from a list of item ids and reports back
 * through the progress and finish handlers. The page works on JSON records while the card signals
 * and the worker carry variant maps, so values change form at those borders.
 */
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QFrame>
#include <QPointer>
#include <QString>

#include "pages/health/duplicate_selection.h"
#include "pages/inspector/inspector_page_host.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTabWidget;
class QThread;
class QVBoxLayout;

namespace qv::pages::inspector {
class Breadcrumb;
class CroppedImageLabel;
}

namespace qv::pages::health {

class DuplicateDeleteWorker;
class SeriesFolderDuplicateActions;

/// One copy of a TMDB duplicate group: tick box, keep or duplicate badge, library, poster, title, meta line,
/// "Apri" and "Stream". Thread: the GUI thread.
class DuplicateItemCard final : public QFrame
{
    Q_OBJECT

public:
    using Record = duplicates::Record;

    explicit DuplicateItemCard(const Record& row, QWidget* parent = nullptr);

    void set_card_width(int width);
    void set_checked(bool value);
    [[nodiscard]] bool is_checked() const;

    [[nodiscard]] QString meta_text() const;

    // Refers to the card's own copy of the record, so the reference is good only while the card
    // lives.
    [[nodiscard]] const Record& row() const { return m_row; }

    QCheckBox* check = nullptr;
    inspector::CroppedImageLabel* image = nullptr;

Q_SIGNALS:
    // The page's inspect_item() and stream_item() take a Record, so the map has to be converted
    // before it gets to them.
    void inspect_requested(const QVariantMap& row);
    void stream_requested(const QVariantMap& row);
    void checked_changed();

private:
    Record m_row;
};

/// "Doppioni e cartelle match", page 5 of the inspector's stack: the TMDB duplicates across the ticked
/// libraries, 24 groups a page, the selection over all pages, the delete job with pause, stop and its
/// report; and the split series folders of the ticked series libraries. The search and every read run on
/// the tab's busy workers, the delete job on DuplicateDeleteWorker. Thread: the GUI thread.
class TmdbDuplicatesPage final : public inspector::InspectorToolPage
{
    Q_OBJECT

public:
    using Record = duplicates::Record;
    using Records = duplicates::Records;

    explicit TmdbDuplicatesPage(inspector::InspectorPageHost& host, QWidget* parent = nullptr);
    ~TmdbDuplicatesPage() override;

    // InspectorToolPage
    void open() override;
    void libraries_loaded() override;
    void reflow() override;
    void close_page() override;

    // ---- libraries and search
    void refresh_library_selector();
    [[nodiscard]] std::vector<std::int64_t> checked_library_ids() const;
    [[nodiscard]] std::vector<std::int64_t> checked_series_library_ids() const;
    void set_libraries_checked(bool value);
    void run_duplicate_scan(bool preserve_selection = false);
    void run_folder_match_scan();
    void render_folder_matches();
    void render_duplicate_rows(bool sync_checks = true);
    void previous_page();
    void next_page();

    // ---- selection
    void apply_bulk_action();
    void set_rows_checked(bool value);
    void select_recommended();
    void select_library_scope();
    void select_group_copies(const std::string& key);
    // The library is told apart by text here, whereas checked_library_ids() deals in numeric ids;
    // the two cannot be swapped.
    void select_group_except_library(const std::string& key, const std::string& library);
    void set_item_selection(std::int64_t item_id, bool selected);
    // Not const, unlike checked_library_ids(), so calling it may change the page's state.
    [[nodiscard]] std::vector<std::int64_t> selected_item_ids();

    // ---- the delete job
    void trash_selected();
    // DuplicateDeleteWorker takes its ids by value, so later changes to the selection do not alter
    // a job that has begun.
    void start_delete_job(const std::vector<std::int64_t>& ids, bool delete_filesystem);
    void on_delete_progress(const Record& payload);
    // The worker has separate pause and resume requests, so a single button has to know the
    // present state to pick one.
    void toggle_pause();
    void stop_delete();
    void on_delete_finished(const Record& result);

    // ---- cards
    void inspect_item(const Record& row);
    void stream_item(const Record& row);

    // ---- state the tests read
    [[nodiscard]] const Record& report() const { return m_report; }

    [[nodiscard]] const Records& rows() const { return m_rows; }

    [[nodiscard]] const duplicates::Selection& selection() const { return m_selected; }

    [[nodiscard]] int group_offset() const { return m_offset; }

    // An entry outlives its card: the QPointer turns null once the widget is destroyed, so test it
    // before use.
    [[nodiscard]] const std::map<std::int64_t, QPointer<DuplicateItemCard>>& cards() const { return m_cards; }

    // The worker pointer doubles as the running flag, so it must go back to null when a job is
    // over or the page would still count as busy.
    [[nodiscard]] bool delete_running() const { return m_delete_worker != nullptr; }

    // Covers the duplicate search only; the folder search has its own flag, m_folder_scan_running.
    [[nodiscard]] bool scan_running() const { return m_scan_running; }

    [[nodiscard]] const Records& folder_groups() const { return m_folder_groups; }

    // Dereferences without a check, so it may be called only once m_folder_actions has been set.
    [[nodiscard]] SeriesFolderDuplicateActions& folder_actions() { return *m_folder_actions; }

    // ---- widgets
    /// Hidden: its items name where the page sits ("Librerie" > "Doppioni"), its keys go to the tab.
    inspector::Breadcrumb* breadcrumb_duplicates = nullptr;
    // The widget pointers start null and can be used only after the page has built them.
    QPushButton* find_btn = nullptr;
    QPushButton* folder_match_btn = nullptr;
    QPushButton* all_btn = nullptr;
    QPushButton* none_btn = nullptr;
    QListWidget* libraries_list = nullptr;
    QLabel* summary = nullptr;
    QLabel* report_label = nullptr;
    QTabWidget* work_tabs = nullptr;
    QComboBox* bulk_action_combo = nullptr;
    QPushButton* bulk_action_btn = nullptr;
    QPushButton* prev_btn = nullptr;
    QLabel* page_label = nullptr;
    QPushButton* next_btn = nullptr;
    QComboBox* library_target_combo = nullptr;
    QPushButton* select_library_btn = nullptr;
    QPushButton* trash_btn = nullptr;
    QWidget* progress_row = nullptr;
    QLabel* delete_status = nullptr;
    QProgressBar* delete_progress = nullptr;
    QPushButton* pause_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QScrollArea* groups_scroll = nullptr;
    QWidget* groups_host = nullptr;
    QGridLayout* groups_layout = nullptr;
    QPushButton* folder_ignore_btn = nullptr;
    QPushButton* folder_apply_btn = nullptr;
    QLabel* folder_summary = nullptr;
    QScrollArea* folder_scroll = nullptr;
    QWidget* folder_host = nullptr;
    QVBoxLayout* folder_layout = nullptr;

private:
    QWidget* build_tmdb_tab();
    QWidget* build_folder_tab();
    void set_scan_controls(bool running);
    void set_delete_controls(bool running);
    void update_page_controls(int start, int end, int total);
    void sync_selected_from_checks();
    void refresh_target_combo();
    [[nodiscard]] std::string combo_library_name() const;
    void update_select_library_button();
    QFrame* group_widget(const Record& group, int group_width);
    [[nodiscard]] const Record* group_of(const std::string& key) const;
    [[nodiscard]] duplicates::Metrics grid_metrics() const;
    void recover_interrupted_batches();
    void box(int kind, const QString& title, const QString& text);
    void info(const QString& text);

    // Held by reference, so the host must outlive the page.
    inspector::InspectorPageHost& m_host;
    // An empty object rather than null, so a key can be looked up with a default before any search
    // has run.
    Record m_report = Record::object();
    Records m_rows;
    Record m_folder_report = Record::object();
    Records m_folder_groups;
    int m_offset = 0;
    std::map<std::int64_t, QPointer<QCheckBox>> m_checks;
    std::map<std::int64_t, QPointer<DuplicateItemCard>> m_cards;
    // Kept apart from the checkboxes because it spans pages: with 30 groups, 24 fit on the first
    // page and 6 fall on the second, so one page's ticks cannot give the whole selection.
    duplicates::Selection m_selected;
    duplicates::Metrics m_layout_signature{0, 0};
    bool m_scan_running = false;
    bool m_folder_scan_running = false;
    bool m_selection_initialized = false;
    bool m_recovery_done = false;
    // Deleting the worker blocks the calling thread until its job has stopped, because its
    // destructor waits.
    DuplicateDeleteWorker* m_delete_worker = nullptr;
    bool m_delete_paused = false;
    SeriesFolderDuplicateActions* m_folder_actions = nullptr;
};

/// The factory the composition root hands the inspector tab.
[[nodiscard]] inspector::InspectorToolPageFactory tmdb_duplicates_page_factory();

} // namespace qv::pages::health
