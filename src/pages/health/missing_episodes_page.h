/*
 * Declares a Qt page class, the services a caller may replace in it, and the factory that supplies
 * it to the inspector tab. The page keeps its report records, group list, selected group and card
 * map as members, and the const accessors hand them out by reference, so a caller sees later
 * changes and must copy what it wants to keep. Signatures held as optionals stand beside that
 * data, empty until one has been stored. Cards, checkboxes and worker threads are held through
 * QPointer, because Qt may delete those objects while the containers still list them.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>

#include "media/health/missing_episode_keys.h"
#include "media/health/missing_episode_notes.h"
#include "pages/health/missing_episode_view.h"
#include "pages/inspector/inspector_page_host.h"

// Forward declarations are enough for the pointers below; code that calls into one of these
// widgets has to include its Qt header itself.
class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSettings;
class QSplitter;
class QStackedWidget;
class QThread;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace qv::pages::health {

// Incomplete here as well. Code that reads a card through its QPointer needs the full card type,
// because the conversion back from QObject needs to know the class.
class CopyableTitleLabel;
class MissingEpisodeSeriesCard;
class SeriesFolderDuplicatesPanel;

// Default construction leaves the function null and the path empty, the two values the field
// comments give a meaning to. The function has to be tested before use, as calling an empty
// std::function throws std::bad_function_call.
struct MissingEpisodesPageServices
{
    /// The note dialog: the new text, an empty one to remove, nothing when cancelled; null: the dialog.
    std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& current)>
        note_prompt;
    /// The settings file of the sort preferences; empty: Qt's settings of "Quiverly"/"Quiverly".
    QString settings_file;
};

/// "Episodi mancanti": the series libraries to count, the count's progress and console, the series cards
/// and the chosen series' seasons and episodes, the marks and notes, the JSON exports, and the split-series
/// folders. One long operation at a time. Every store, file and index access runs off the GUI thread, and
/// its result is applied here in order. Thread: the GUI thread.
class MissingEpisodesPage final : public inspector::InspectorToolPage
{
    Q_OBJECT

public:
    using Record = health::Record;
    using Records = health::Records;

    // These strings are the stored names of the preferences. Changing one leaves values saved
    // under the former name unread, so the sort choice would fall back to its default.
    static constexpr const char* MISSING_EPISODE_SORT_YEAR_KEY = "mediaLibrary/missingEpisodes/sortByYear";
    static constexpr const char* MISSING_EPISODE_SORT_YEAR_DIRECTION_KEY =
        "mediaLibrary/missingEpisodes/sortYearDirection";

    // The host is kept as a reference in m_host, so it has to outlive the page. Services and
    // parent can be left out.
    MissingEpisodesPage(inspector::InspectorPageHost& host,
                        MissingEpisodesPageServices services = {},
                        QWidget* parent = nullptr);
    ~MissingEpisodesPage() override;

    // InspectorToolPage
    void open() override;
    void libraries_loaded() override;
    void reflow() override;

    // ---- scope, scan and exports
    void refresh_library_selector();
    void set_libraries_checked(bool checked);
    [[nodiscard]] std::vector<std::int64_t> checked_library_ids() const;
    [[nodiscard]] std::vector<std::int64_t> scope_signature() const;
    void apply_library_filter(bool force = false);
    void append_console(const QString& text, bool clear = false);

    // Reads the flag alone: it looks at neither m_workers nor m_tasks_running, so it says nothing
    // about background work that did not raise the flag.
    [[nodiscard]] bool operation_active() const { return m_operation_active; }

    void update_operation_progress(const QString& text, bool indeterminate, int value, bool keep_visible);
    // With the first argument alone the text is empty, the bar is determinate and the value is 0,
    // so set_operation_active(false) also passes an empty text and a zero.
    void
    set_operation_active(bool active, const QString& text = {}, bool indeterminate = false, int value = 0);
    bool guard_operation(const QString& title = QStringLiteral("Operazione in corso"));
    void run_scan();
    void export_selected_libraries_json();
    void export_library_json(std::int64_t library_id);
    void export_current_library_json();

    // ---- page
    void set_tab(int index);
    void on_tab_requested(int index);
    void show_results();
    void render_report();
    void render_cards(bool force = false);
    [[nodiscard]] Records visible_groups() const;
    [[nodiscard]] GridMetrics grid_metrics() const;

    // ---- detail
    void select_group(const Record& group);
    void set_rows_added(const Records& rows, bool added);
    void mark_season_added(const Record& group, const QString& season_label, const Records& rows);
    void mark_selected_series_added();
    void restore_selected_series();
    void edit_selected_series_note();
    void edit_row_note(const Record& row);
    void apply_folder_merge();
    // The defaults address the series itself: type tv and season 0, the same pair the series
    // folder cards pass when they build their TMDB link.
    void
    open_tmdb_page(const std::string& tmdb_id, const std::string& media_type = "tv", std::int64_t season = 0);

    // ---- state the tests read
    [[nodiscard]] const Record& full_report() const { return m_full_report; }

    [[nodiscard]] const Record& report() const { return m_report; }

    [[nodiscard]] const Records& groups() const { return m_groups; }

    [[nodiscard]] const Record& selected_group() const { return m_selected_group; }

    // A card deleted by Qt leaves its entry in the map with a null QPointer. Test the pointer
    // after a lookup, and do not take the size of the map as the number of live cards.
    [[nodiscard]] const std::map<std::string, QPointer<MissingEpisodeSeriesCard>>& cards() const
    {
        return m_cards;
    }

    [[nodiscard]] bool busy() const;

    [[nodiscard]] int snapshot_reads() const { return m_snapshot_reads; }

    // ---- widgets
    QPushButton* back_btn = nullptr;
    QPushButton* export_library_btn = nullptr;
    QPushButton* export_all_btn = nullptr;
    QPushButton* refresh_btn = nullptr;
    std::vector<QPushButton*> tab_buttons;
    QStackedWidget* tabs = nullptr;
    QFrame* selector = nullptr;
    QListWidget* libraries_list = nullptr;
    QPushButton* all_btn = nullptr;
    QPushButton* none_btn = nullptr;
    QToolButton* library_toggle = nullptr;
    QLabel* summary = nullptr;
    QLabel* report_label = nullptr;
    QLabel* phase_label = nullptr;
    QProgressBar* progress = nullptr;
    QPlainTextEdit* console = nullptr;
    QSplitter* content_splitter = nullptr;
    QLabel* cards_count = nullptr;
    QLineEdit* search = nullptr;
    QCheckBox* sort_year_check = nullptr;
    QComboBox* sort_year_direction = nullptr;
    QScrollArea* cards_scroll = nullptr;
    QWidget* cards_host = nullptr;
    QGridLayout* cards_grid = nullptr;
    CopyableTitleLabel* detail_title = nullptr;
    QToolButton* tmdb_link = nullptr;
    QLabel* detail_meta = nullptr;
    QPushButton* mark_series_btn = nullptr;
    QPushButton* restore_series_btn = nullptr;
    QPushButton* series_note_btn = nullptr;
    QFrame* merge_panel = nullptr;
    QLabel* merge_hint = nullptr;
    QLineEdit* merge_name = nullptr;
    QListWidget* merge_list = nullptr;
    QPushButton* merge_apply_btn = nullptr;
    QScrollArea* season_scroll = nullptr;
    QWidget* season_host = nullptr;
    QVBoxLayout* season_layout = nullptr;
    SeriesFolderDuplicatesPanel* folder_panel = nullptr;
    // Keyed by the strings metric_card and set_metric take. Look up with find: operator[] on an
    // unknown key would insert a pair of null labels.
    std::map<std::string, std::pair<QLabel*, QLabel*>> metric_labels;

private:
    // build
    QWidget* build_header();
    QWidget* build_overview();
    QWidget* build_series_tab();
    QWidget* build_detail_panel();
    QFrame*
    metric_card(const std::string& key, const QString& title, const QString& value, const QString& subtitle);
    void set_metric(const std::string& key, const QString& value, const QString& subtitle = {});
    void update_tab_buttons();
    QWidget* library_row_widget(QListWidgetItem* item, const Record& library, bool checked);
    void update_library_toggle_text();
    void on_libraries_changed(QListWidgetItem* item);
    void sync_scope_dependents(bool refresh_view = true);
    [[nodiscard]] std::string filter_signature(const Record& source) const;

    // reports
    void load_latest_snapshot();
    void apply_loaded_state(const Record& loaded);
    /// The marks read again off the GUI thread, then the view filtered with them.
    void reload_marks();
    // The callbacks come by value, so they can be moved into work that ends after this call
    // returns. The ids come by reference, so such work needs its own copy of them.
    void write_exports(const std::vector<std::int64_t>& ids,
                       std::function<void(const QStringList&)> done,
                       std::function<void(const QString&)> failed);
    // The caller owns the returned object. QSettings writes pending changes at the latest when it
    // is destroyed, so letting the pointer go out of scope also stores them.
    std::unique_ptr<QSettings> settings() const;
    void load_sort_settings();
    void save_sort_settings();
    void on_search_changed();
    void on_sort_year_changed();
    void refresh_cards_preserving_selection();
    void load_visible_images();

    // detail
    void render_merge_suggestion(const Record& group);
    void render_detail(const Record& group);
    QFrame* season_panel(const Record& group, const Record& season);
    QFrame* row_widget(const Record& row);
    void update_series_buttons();
    [[nodiscard]] bool confirm_bulk_added(const QString& title, const QString& message);
    void set_note(const std::string& scope, const std::string& key, const QString& note);
    [[nodiscard]] std::optional<QString> prompt_note(const QString& title, const QString& current);
    [[nodiscard]] std::string note_text(const std::string& key) const;
    void box(int kind, const QString& title, const QString& text);
    void release_workers(int bound_ms);

    // A reference cannot be reseated, so one page serves one host for its whole life.
    inspector::InspectorPageHost& m_host;
    MissingEpisodesPageServices m_services;

    // Starts as an empty object because a default Record is null; key lookups then behave the same
    // before and after the first report.
    Record m_full_report = Record::object();
    Record m_report = Record::object();
    Records m_rows;
    // No value means no signature has been stored yet, which an empty string could not tell apart
    // from a stored signature without text.
    std::optional<std::string> m_filter_signature;
    bool m_opened_once = false;
    bool m_snapshot_attempted = false;
    bool m_snapshot_loading = false;
    bool m_selection_initialized = false;
    bool m_listed_libraries = false;
    bool m_selector_loading = false;
    // The checkbox may be deleted with its list row while the id stays in the map, so a null
    // pointer here is a normal state and has to be tested.
    std::map<std::int64_t, QPointer<QCheckBox>> m_library_checkboxes;
    std::vector<std::int64_t> m_last_scope;
    bool m_operation_active = false;
    QString m_last_console_line;
    std::set<std::string> m_collapsed_seasons;
    std::set<std::string> m_touched_seasons;
    media::health::MarksMap m_marks;
    media::health::NotesMap m_notes;
    std::int64_t m_marks_generation = 0;
    bool m_saving_marks = false;
    Records m_groups;
    Record m_selected_group = Record::object();
    std::map<std::string, QPointer<MissingEpisodeSeriesCard>> m_cards;
    std::optional<std::string> m_cards_signature;
    GridMetrics m_layout_signature;
    // Qt::Orientation has no neutral value. The empty optional stands for no orientation recorded
    // yet, so the first comparison with a real one differs.
    std::optional<Qt::Orientation> m_balanced_orientation;
    // A vector keeps the order in which images were queued and does not merge duplicates: the same
    // token queued twice occupies two places.
    std::vector<std::pair<QString, std::string>> m_pending_images; // token, source
    QTimer* m_image_timer = nullptr;
    // An entry becomes null once its thread object is deleted, so loops over this list must test
    // each pointer before calling wait or isRunning.
    std::vector<QPointer<QThread>> m_workers;
    // This counter and the one below are plain ints without a lock or atomic, so a background task
    // must leave them to code on the GUI thread.
    int m_snapshot_reads = 0;
    int m_tasks_running = 0;
};

/// The factory the composition root hands the inspector tab.
[[nodiscard]] inspector::InspectorToolPageFactory
missing_episodes_page_factory(MissingEpisodesPageServices services = {});

} // namespace qv::pages::health
