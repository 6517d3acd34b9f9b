#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QFont>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "pages/file_manager/actions/selection.h"
#include "pages/file_manager/backend_adapter.h"
#include "pages/file_manager/navigation.h"
#include "pages/file_manager/open_items.h"
#include "pages/file_manager/page_data.h"
#include "pages/file_manager/page_layout.h"
#include "pages/file_manager/status_texts.h"
#include "pages/file_manager/workers/rename_job_setup.h"
#include "ui/page_hooks.h"
#include "ui/theme/theme_runtime.h"

class QAbstractItemView;
class QProgressDialog;
class QTimer;
class QTreeWidgetItem;

namespace qv::ui {
class GuiRelay;
class Prompter;
} // namespace qv::ui

namespace qv::file_manager {
struct PageSearchResults;
} // namespace qv::file_manager

namespace qv::pages::file_manager {

class ContentLoader;
class CounterRebuildWorker;
class CutPasteMoveWorker;
class PageActions;
class DatabaseSizeSummaryWorker;
class RepairTools;
class RestoreTreeWorker;
class FolderContentModel;
class FolderGridModel;
class FolderTreeLoader;
class IndexWarmupWorker;
class PageThumbnails;
class SearchWorker;
class SortFlow;
struct DatabaseSizeSummary;

/// The File Manager page: the toolbar, the folder tree and statistics card, and the active subfolders then
/// the files of the folder shown, as a table or an icon grid, read a page at a time as the views scroll.
/// Built without any database work; its first reading (tree, then the first page) is staged after
/// QUIVERLY_FILEMANAGER_LOAD_DELAY_MS or when the window calls start_initial_load, and every read runs on
/// the page's pool, so a busy database never freezes the window. Toolbar entries whose tools are not in
/// this build say so in the status line. Thread: the GUI thread.
/// Owns: its models, loaders and workers (a worker's read that outlives the page ends unseen).
class FileManagerTab final : public QWidget,
                             public ui::InitialLoad,
                             public ui::FolderReload,
                             public ui::PageWork,
                             public ui::SmartphoneImportHooks,
                             public ui::ThemeAware
{
    Q_OBJECT

public:
    explicit FileManagerTab(PageServices services, QWidget* parent = nullptr);
    ~FileManagerTab() override;

    // the window's faces
    void start_initial_load(bool force = false) override;

    [[nodiscard]] bool has_current_folder() const override { return true; }

    void rebuild_folder_tree() override { setup_tree(); }

    void reload_current_folder() override;
    [[nodiscard]] bool has_running_work() const override;
    void apply_modern_style() override;
    void refresh_smartphone_imports() override;
    void resume_smartphone_thumbnail_cache() override;

    // the page's operations
    [[nodiscard]] QString current_folder_id() const;
    /// Rebuilds the folder tree from the root.
    void setup_tree();
    /// Shows a folder (empty: the root).
    void load_folder_content(const QString& folder_id);
    /// Between the table and the icon grid; the rows stay as they are.
    void toggle_view();

    // navigation (navigation.cpp)
    /// Shows a folder; a different one is recorded in the history and empties the forward list.
    void navigate_to(const QString& folder_id, bool add_to_history = true);
    void go_back();
    void go_forward();
    /// Shows or hides the folder tree panel.
    void toggle_folder_panel();
    /// Switches the main window to one of its pages ("strm_manager_tab", "trash_tab"), when it has it.
    void open_main_tab(const std::string& attr);
    /// Asks a name and creates it in the folder shown (or finds the active folder of that name there).
    void create_folder();
    /// Scrolls to the first row of `letter`, loading further pages when none is loaded yet.
    void jump_to_letter(const QString& letter);
    /// The letters the jump bar marks: those of the rows shown.
    [[nodiscard]] std::set<QString> shown_letters() const;
    /// Rebuilds tree and content, then again after a silent counter rebuild around the folder shown.
    void refresh_current_view();
    /// Rebuilds the tree, selects the folder among the nodes read, shows the folder.
    void reload_tree_and_content(const QString& folder_id = {});
    /// Rebuilds the counters around a folder (none: the folder shown) unless a rebuild runs already
    /// (`after` is then dropped); `after` runs once when it ends. Not silent: a progress dialog, the
    /// whole-index fallback, and a failure shown.
    void run_counter_rebuild(std::function<void()> after = {}, const QString& root = {}, bool silent = false);
    [[nodiscard]] bool counter_rebuild_running() const;
    /// "Ripristina alberatura": asks, restores the folder shown from its files' caption paths, then
    /// rebuilds the counters and reloads only after a success.
    void restore_tree();
    /// Opens a row: a folder in the page, a file through the file handler.
    void open_item(const QVariant& item);

    /// The device whose backup holds the folder shown, or none.
    [[nodiscard]] const std::optional<SmartphoneDevice>& smartphone_context() const
    {
        return m_smartphone_context;
    }

    [[nodiscard]] FolderTreeLoader& folder_tree() const { return *m_tree; }

    [[nodiscard]] const FolderHistory& history() const { return m_history; }

    /// The information dialog of a row's item ("Info" for a file, "Proprietà" for a folder): its records
    /// are read on the pool, then the dialog opens.
    void show_item_info(const QVariant& item);
    /// The deferred index warm-up (30 s after the first content result).
    void start_index_warmup();
    /// Reads the image cache settings off the GUI thread, then starts the background fetch of missing
    /// thumbnails when the cache is on and an account is connected (one at a time).
    void schedule_thumbnail_download();
    /// The grid's line that thumbnails are off and where they are switched on.
    void update_grid_thumbnails_line();

    /// Searches the shown folder and its subfolders (the whole drive at the root) for the search field's
    /// text; the results replace the rows. `automatic`: started by typing rather than asked for.
    void perform_search(bool automatic = false);
    /// Ends the search and shows the folder again.
    void clear_search();
    /// Search results (or a running search) are shown in place of the folder's rows.
    [[nodiscard]] bool search_results_active() const;

    /// Every breadcrumb of the folder shown has arrived.
    [[nodiscard]] bool breadcrumbs_ready() const { return m_breadcrumbs_pending == 0; }

    /// The rich text of the hover card shown last (empty before the first).
    [[nodiscard]] const QString& hover_card_text() const { return m_hover_card_text; }

    /// Typing pauses this long before the live filter searches.
    static constexpr int kLiveFilterDelayMs = 160;
    /// The mouse rests this long on a file row before its card shows.
    static constexpr int kHoverCardDelayMs = 1000;

    [[nodiscard]] const PageWidgets& widgets() const { return m_widgets; }

    /// The status line's connection, channel and last scan from the window (also once a second).
    void refresh_status_line();

    [[nodiscard]] FolderContentModel& content_model() const { return *m_model; }

    [[nodiscard]] FolderGridModel& grid_model() const { return *m_grid; }

    [[nodiscard]] ContentLoader& content() const { return *m_content; }

    [[nodiscard]] bool grid_mode() const { return m_grid_mode; }

    [[nodiscard]] PageThumbnails& thumbnails() const { return *m_thumbnails; }

    /// The tools menu's duplicates, multi-part integrity and empty-folder repairs.
    [[nodiscard]] RepairTools& repair_tools() const { return *m_repair; }

    /// The connected account, or none.
    [[nodiscard]] std::optional<ui::CurrentAccount> account() const;

    // the context menu, cut and paste (context_dispatch.cpp)
    /// A right click on the table or the grid: the row or cell under it joins the selection (an unselected
    /// one replaces it), a click beside the rows gives none; the menu pastes into the folder shown.
    void on_context_menu_common(const QPoint& pos, QAbstractItemView* source_widget);
    /// Builds the menu for the selection, shows it and runs the chosen entry. "Incolla qui" pastes into
    /// `paste_target_folder_id`, else the folder shown.
    void show_common_context_menu(const std::vector<SelectionEntry>& selected_items,
                                  const QPoint& global_pos,
                                  const std::optional<QString>& paste_target_folder_id = std::nullopt);
    /// "Taglia": the clipboard becomes the valid items (an empty result keeps it as it was).
    void cut_selected_items(const std::vector<SelectionEntry>& selected_items);
    void clear_cut_clipboard();
    /// "Incolla qui": asks about clashes, then moves the clipboard's items behind a cancellable progress.
    void paste_cut_clipboard(const std::optional<QString>& dest_folder_id = std::nullopt);

    [[nodiscard]] const std::vector<qv::file_manager::CutItem>& cut_clipboard() const
    {
        return m_cut_clipboard_items;
    }

    /// "Sposta nel cestino", then the tree and the folder read again.
    void move_selected_to_trash(const std::vector<SelectionEntry>& selected_items);

    [[nodiscard]] PageActions& actions() const { return *m_actions; }

    // renames and sorts (rename_flows.cpp, sort_flow.h)
    /// The file items selected in the view shown (folders never), as ("file", message id, channel id, name).
    [[nodiscard]] std::vector<QStringList> selected_file_items_for_bulk_rename() const;
    /// "Rinomina" follows the selection: its count in the text, disabled without a file.
    void update_bulk_rename_button();
    /// "Rinomina": the bulk rename of the selected files, modal; the folder is read again after an apply
    /// that reached any file.
    void open_bulk_renamer();
    /// The same for the given file items (what the selection would give).
    void open_bulk_renamer(const std::vector<QStringList>& items);
    /// "Rinomina media": the media renamer of the folder shown, non-modal.
    void open_media_renamer();

    /// The "Ordina" menu's sorts and the progress of sorts and media renames.
    [[nodiscard]] SortFlow& sort_flow() const { return *m_sorts; }

    /// A line of a running operation in the status line (the caller keeps it short).
    void show_status_line(const QString& text) { set_status(text); }

Q_SIGNALS:
    /// The status line now reads `text` (empty: cleared).
    void status_changed(const QString& text);
    /// A letter jump or a scroll restore ended (found or not).
    void scroll_settled();
    /// A counter rebuild ended and its after-action ran.
    void counter_rebuild_done(bool ok);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    [[nodiscard]] bool ui_alive() const;
    void show_startup_placeholder();
    void schedule_initial_load();
    void load_initial_tree();
    void on_tree_ready(bool ok, const QString& error);
    void load_initial_folder();
    void on_first_page_done(const QString& label);
    void wire_views();
    void wire_toolbar();
    void wire_rename_button();
    [[nodiscard]] RenameJobSetup rename_setup() const;
    void install_shortcuts();
    void set_status(const QString& text);
    void clear_status_after(int ms);
    /// The status of background work (the index warm-up), cleared after `clear_after_ms` when positive;
    /// nothing while a search's results show.
    void show_background_status(const QString& text, int clear_after_ms);
    void show_module_unavailable(const char* module);
    void refresh_stats();
    void refresh_database_size_stat();
    void start_database_size_refresh();
    void finish_database_size_refresh(const DatabaseSizeSummary& summary);
    void update_sort_indicator();
    void configure_header();
    void adjust_column_widths();
    void on_scroll(int value, int maximum);
    void open_row(int row);
    void dispatch_context_action(const QString& key,
                                 const std::vector<SelectionEntry>& selection,
                                 const QString& paste_target);
    void copy_item_text(const SelectionEntry& entry, bool path);
    void download_selected(const std::vector<SelectionEntry>& selection, bool one_file);
    void update_cut_status();
    [[nodiscard]] std::pair<int, int> cut_counts() const;
    [[nodiscard]] std::optional<QString>
    ask_paste_conflict_strategy(const std::vector<qv::file_manager::MoveConflict>& conflicts);
    void start_paste(const std::string& destination, const QString& strategy);
    void on_paste_result(const qv::file_manager::CutPasteResult& result, const std::string& destination);
    void read_version_label();
    [[nodiscard]] ui::Prompter& prompter() const;

    // navigation (navigation.cpp)
    void update_breadcrumbs();
    void clear_breadcrumbs();
    void on_folder_tree_context_menu(const QPoint& pos);
    void track_row_letters();
    void add_row_letter(int row) const;
    [[nodiscard]] const LetterSet& current_letters() const;
    void refresh_alphabet_index();
    [[nodiscard]] int first_row_of_letter(const QString& letter) const;
    void show_row_at_top(int row);
    void jump_step(const QString& letter, std::uint64_t jump, int pages);
    void remember_current_folder_scroll();
    void restore_folder_scroll(const std::string& folder_id);
    void restore_step(const std::string& folder_id, int pages);
    void on_counter_rebuild_finished(bool ok, const QString& info);
    void on_restore_finished(bool ok, const QString& info);
    void update_smartphone_context(const std::string& folder_id);
    void apply_smartphone_context(std::optional<SmartphoneDevice> device);
    void on_smartphone_cache_toggled(bool checked);
    void on_thumbnail_progress(qint64 current, qint64 total, const QString& message);

    // search (page_search.cpp)
    void on_search_text_edited();
    void apply_live_filter();
    void stop_search_worker();
    void enter_search_mode();
    void leave_search_mode();
    void on_search_progress(int percent, const QString& message);
    /// `from`'s result, with the table rows it built on the pool thread.
    void display_search_results(const qv::file_manager::PageSearchResults& results, SearchWorker& from);

    // columns and the hover card (table_columns.cpp)
    void set_table_headers(bool search_mode);
    void schedule_hover_file_info(const QPoint& pos, const QPoint& global_pos);
    void hide_hover_file_info();
    void show_hover_file_info();
    void show_hover_card(int row, const SaveOnDbMeta& saved);
    void refresh_stats_from_counters();
    bool show_cached_counters();
    void show_counter_totals(const FolderCounterTotals& totals);

    const PageServices m_services;
    const PageTexts m_texts;
    const std::shared_ptr<ui::GuiRelay> m_relay;
    FolderContentModel* m_model = nullptr;
    FolderGridModel* m_grid = nullptr;
    PageThumbnails* m_thumbnails = nullptr;
    PageWidgets m_widgets;
    ContentLoader* m_content = nullptr;
    FolderTreeLoader* m_tree = nullptr;
    QPointer<IndexWarmupWorker> m_index_worker;
    QPointer<DatabaseSizeSummaryWorker> m_database_size_worker;
    QTimer* m_status_clear = nullptr;
    QTimer* m_search_timer = nullptr;
    QTimer* m_hover_timer = nullptr;
    QPointer<SearchWorker> m_search_worker;
    bool m_search_results_active = false;
    int m_hover_row = -1;
    QPoint m_hover_pos;
    QPoint m_hover_global;
    std::uint64_t m_hover_serial = 0; // a card read on the pool shows only if no later move came
    // The card's stored counters: read once per folder shown and box state, then kept for its later pages.
    std::optional<std::pair<std::string, bool>> m_counter_key;
    std::optional<FolderCounterTotals> m_counter_totals; // trusted counters of m_counter_key
    int m_counter_reads = 0;                             // on the pool now
    std::map<std::pair<std::string, std::string>, SaveOnDbMeta> m_save_on_db_cache; // (channel, message)
    QString m_hover_card_text;

    std::pair<int, SortOrder> m_sort_indicator{6, SortOrder::descending}; // as the header shows it
    FolderHistory m_history;
    std::map<std::string, ScrollRecord> m_scroll_positions;
    bool m_restoring_scroll = false;
    std::uint64_t m_letter_jump = 0; // a new jump, a search or a folder load ends the one before
    mutable LetterSet m_letters;     // of the rows shown, unless stale
    mutable bool m_letters_stale = true;
    std::optional<LetterSet> m_letters_on_bar; // what the bar was last given
    std::uint64_t m_breadcrumb_serial = 0;
    std::vector<std::pair<std::string, std::string>> m_breadcrumbs_shown; // (id, name) of the buttons
    int m_breadcrumbs_pending = 0;
    std::optional<QStringList> m_select_after_load; // the row key to select once the folder is shown
    QString m_pending_tree_selection;               // the folder to select once the tree is rebuilt
    int m_smartphone_pending = 0;
    int m_folder_ops_pending = 0; // folder creations on the pool
    QPointer<CounterRebuildWorker> m_counter_worker;
    QProgressDialog* m_counter_progress = nullptr;
    std::function<void()> m_counter_after;
    bool m_counter_silent = false;
    RepairTools* m_repair = nullptr;
    SortFlow* m_sorts = nullptr;
    QPointer<RestoreTreeWorker> m_restore_worker;
    QProgressDialog* m_restore_progress = nullptr;
    PageActions* m_actions = nullptr;
    std::vector<qv::file_manager::CutItem> m_cut_clipboard_items;
    QPointer<CutPasteMoveWorker> m_cut_paste_worker;
    QPointer<QProgressDialog> m_cut_paste_progress;
    bool m_paste_conflicts_pending = false;
    std::shared_ptr<FileOpener> m_opener;
    std::shared_ptr<SmartphoneDevices> m_smartphone;
    std::vector<SmartphoneDevice> m_smartphone_roots;
    std::optional<SmartphoneDevice> m_smartphone_context;
    std::string m_smartphone_context_folder;
    std::uint64_t m_smartphone_serial = 0;
    int m_normal_table_row_height = 26;

    bool m_closing = false;
    bool m_initial_load_started = false;
    bool m_initial_tree_pending = false;
    bool m_grid_mode = false;
    bool m_columns_user_resized = false;
    bool m_adjusting_columns = false;
    QFont m_date_width_font; // the font m_date_width was measured in
    int m_date_width = 0;
    int m_fitted_width = 0; // the table width the columns were last fitted to
    bool m_fitted_for_search = false; // the last fit was of search results
    static constexpr int kMaxPathWidth = 520;
    std::chrono::steady_clock::time_point m_tree_started{};

    struct DatabaseSizeCache
    {
        std::chrono::steady_clock::time_point at;
        std::int64_t total_bytes = 0;
        std::int64_t saved_bytes = 0;
        std::int64_t saved_count = 0;
        QString error;
    };

    std::optional<DatabaseSizeCache> m_database_size;
};

} // namespace qv::pages::file_manager
