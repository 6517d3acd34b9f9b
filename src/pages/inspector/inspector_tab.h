#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QHash>
#include <QImage>
#include <QMetaType>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "media/inspector/inspector_format.h"
#include "pages/inspector/catalog_page.h"
#include "ui/inspector_pages.h"
#include "pages/inspector/inspector_page_host.h"
#include "ui/theme/theme_runtime.h"

Q_DECLARE_METATYPE(qv::media::inspector::Record)
Q_DECLARE_METATYPE(std::shared_ptr<qv::media::inspector::Records>)

class QComboBox;
class QDialog;
class QGridLayout;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTableWidget;
class QTimer;
class QUrl;
class QVBoxLayout;
class QWidget;

namespace qv::media::inspector {
class InspectorRepository;
}

namespace qv::media::writeback {
class CoverSync;
}

namespace qv::media::scrapers {
struct TmdbEndpoints;
}

namespace qv::ui {
class DownloadEntryPoints;
class MediaLibraryHooks;
class Prompter;
} // namespace qv::ui

namespace qv::pages::inspector {

class ActivityLogPanel;
class AdaptiveStackedWidget;
class ArtworkPanel;
class BottomStatusBar;
class Breadcrumb;
class BusyTaskWorker;
class CroppedImageLabel;
class DetailInspector;
class EpisodeInspector;
class ImageLoadWorker;
class LoadingDialog;
class MatchingPanel;
class MediaPosterCard;
class MetadataEditor;
class SeriesHero;
class SeriesStatusPanel;
class SidebarLibraries;
class StatCard;
class StatusBadge;

struct InspectorTabServices
{
    /// Null: the repository of the data root and the settings' index.
    std::shared_ptr<media::inspector::InspectorRepository> repository;
    /// The window's open entry point for stored files (streams in the player); null: play says it cannot.
    std::shared_ptr<ui::DownloadEntryPoints> downloads;
    /// The library management page's operations (add a library, the catalogue's change notices).
    std::function<ui::MediaLibraryHooks*()> media_library;
    ui::Prompter* prompter = nullptr; // null: Qt's boxes
    /// A local file handed to the desktop; null: QDesktopServices.
    std::function<bool(const QUrl& url)> open_url;
    /// The folder of a local program that is not run; null: QDesktopServices.
    std::function<bool(const QString& folder)> open_folder;
    /// Poster threads running at one time; later loads wait their turn.
    int image_threads = 4;
    /// The user's account for the pages that work on Telegram; null: none.
    ui::CurrentAccountSource current_account;
    /// Page 7 ("Skip Intro Radar"); null: a placeholder.
    ui::InspectorPageFactory skip_intro_page;
    /// The missing-episodes page; null: a placeholder stands in its place.
    InspectorToolPageFactory missing_episodes_page;
    /// The TMDB duplicates page (page 5); null: a placeholder stands in its place.
    InspectorToolPageFactory duplicates_page;
    /// Asked on the GUI thread: the maker of the upload steps of an associated item's images over the account
    /// connected now (called on the upload's thread); null, or a null maker: no upload.
    std::function<std::function<std::shared_ptr<media::writeback::CoverSync>(std::int64_t library_id)>()>
        cover_sync;
    /// The TMDB the identification asks; null: the configured address.
    std::shared_ptr<const media::scrapers::TmdbEndpoints> tmdb_endpoints;
    /// Runs a modal dialog of the tab and gives its result; null: QDialog::exec.
    std::function<int(QDialog& dialog)> run_dialog;
};

/// "Ispeziona Libreria": a library as a media player shows it. The library sidebar with its filters, a
/// stack of seven pages (the catalogue of posters, a series, a season, an episode, and three tools still
/// standing as placeholders) and the panels on the right. Every repository read runs in a BusyTaskWorker
/// and comes back queued; posters come from ImageLoadWorker threads, at most `image_threads` at once, and
/// results of an older request or image generation are dropped. Views of the catalogue stay in memory
/// (12 at most) until the library page reports a change of the catalogue. Thread: the GUI thread.
class MediaLibraryHierarchyInspectorTab final : public QWidget,
                                                public ui::ThemeAware,
                                                public ui::InspectorPageHost,
                                                public qv::pages::inspector::InspectorPageHost
{
    Q_OBJECT

public:
    explicit MediaLibraryHierarchyInspectorTab(InspectorTabServices services = {}, QWidget* parent = nullptr);
    ~MediaLibraryHierarchyInspectorTab() override;

    MediaLibraryHierarchyInspectorTab(const MediaLibraryHierarchyInspectorTab&) = delete;
    MediaLibraryHierarchyInspectorTab& operator=(const MediaLibraryHierarchyInspectorTab&) = delete;

    void apply_modern_style() override;

    // ---- frame and navigation
    void open_library_inspector_home();
    void refresh_current_view();
    void on_breadcrumb(const QString& key) override;
    void load_libraries();
    void open_add_library();
    void request_series_scan();
    void open_duplicates_page();
    void open_missing_episodes_page();
    void open_skip_intro_radar();
    /// The library page's notice: both caches emptied, the view reloaded now when shown, else when next
    /// shown.
    void catalogue_changed();
    /// Forgets the catalogue views in memory and the repository's caches; the next load reads anew.
    void clear_catalog_views();
    /// Writes the libraries and the current library and refills the sidebar with its signals blocked.
    void sync_libraries(const media::inspector::Records& libraries, std::optional<std::int64_t> current);

    // ---- catalogue
    void on_library_selected(qint64 library_id);
    void schedule_catalog_reload();
    void load_catalog();
    void load_more_catalog();
    void next_catalog_page();
    void prev_catalog_page();
    void schedule_visible_catalog_images();
    void load_visible_catalog_images();
    void reflow_current_layout();

    // ---- drill-down pages
    void open_series(const media::inspector::Record& row);
    void open_season(const media::inspector::Record& row);
    void open_episode_by_id(std::int64_t item_id);
    void open_generic_item(const media::inspector::Record& row);
    void open_selected_series();
    void open_selected_episodes();
    void apply_episode_filter();
    void on_episode_selection_changed();
    void open_episode_from_table(int row);
    void open_current_episode_detail();

    // ---- actions on one item
    void select_catalog_row(const media::inspector::Record& row);
    void open_row_detail(const media::inspector::Record& row);
    void open_selected_detail();
    void play_selected_item();
    void play_item(const media::inspector::Record& row, double start_seconds = 0.0);
    void identify_selected_tmdb();
    void edit_selected_metadata();
    void save_episode_metadata(const media::inspector::Record& values);

    // ---- state the host page and the tests read
    [[nodiscard]] const media::inspector::Records& libraries() const { return m_libraries; }

    /// The list of libraries has been read at least once.
    [[nodiscard]] bool libraries_loaded() const { return m_libraries_loaded; }

    [[nodiscard]] std::optional<std::int64_t> library_id() const { return m_library_id; }

    [[nodiscard]] const media::inspector::Records& catalog_rows() const { return m_catalog_rows; }

    [[nodiscard]] const media::inspector::Record& selected_row() const { return m_selected_row; }

    [[nodiscard]] const media::inspector::Record& current_series() const { return m_current_series; }

    [[nodiscard]] const media::inspector::Record& current_season() const { return m_current_season; }

    [[nodiscard]] const media::inspector::Record& current_episode() const { return m_current_episode; }

    /// The cards made so far, by item id: those of the rows that came near the viewport (catalog_rows holds
    /// every row loaded).
    [[nodiscard]] const std::map<std::int64_t, QPointer<MediaPosterCard>>& catalog_cards() const
    {
        return m_catalog_cards;
    }

    [[nodiscard]] std::size_t catalog_view_cache_size() const { return m_catalog_view_cache.size(); }

    /// A busy task runs, or catalogue cards are still being made.
    [[nodiscard]] bool has_busy_work() const
    {
        return !m_busy_workers.empty() || !m_card_queue.empty() || m_catalog_settling;
    }

    /// Poster threads running now, and the most that ever ran at one time.
    [[nodiscard]] int running_image_workers() const;

    [[nodiscard]] int peak_image_workers() const { return m_peak_image_workers; }

    [[nodiscard]] GridMetrics catalog_grid_metrics() const;

    [[nodiscard]] media::inspector::InspectorRepository& repository() const { return *m_repo; }

    // ---- the face of the hosted pages
    QWidget* host_widget() override { return this; }

    ui::Prompter& prompter() override;
    std::optional<std::int64_t> effective_library_id() override;
    [[nodiscard]] std::optional<std::int64_t> current_library_id() const override;
    [[nodiscard]] QVariantMap library_record(std::int64_t library_id) const override;
    [[nodiscard]] QString current_library_name() const override;
    [[nodiscard]] std::optional<ui::CurrentAccount> current_account() const override;
    void run_page_task(const QString& text,
                       std::function<QVariant()> work,
                       std::function<void(const QVariant&)> on_success,
                       std::function<void(const QString&)> on_error,
                       std::vector<QPushButton*> buttons) override;
    void set_busy(const QString& text) override;
    void show_hosted_page(QWidget* page, const QString& title, bool sidebar_visible) override;
    [[nodiscard]] bool is_current_page(const QWidget* page) const override;
    void play_media_item(std::int64_t item_id, double start_seconds) override;
    CatalogControls catalog_controls() override;
    // ---- InspectorPageHost (the tool pages of the stack)
    [[nodiscard]] std::shared_ptr<media::inspector::InspectorRepository> page_repository() const override
    {
        return m_repo;
    }

    [[nodiscard]] const media::inspector::Records& page_libraries() const override { return m_libraries; }

    void show_tool_page(QWidget* page, const QString& page_text) override;
    [[nodiscard]] bool tool_page_current(const QWidget* page) const override;
    [[nodiscard]] int page_stack_width() const override;
    void back_to_catalog() override;

    void open_breadcrumb(const QString& key) override { on_breadcrumb(key); }

    void run_page_task(const QString& text,
                       std::function<Record()> fn,
                       std::function<void(const Record&)> on_success,
                       std::function<void(const QString&)> on_error) override;
    void load_page_image(CroppedImageLabel* label, const std::string& source, const QString& token) override;
    int next_image_generation() override;
    [[nodiscard]] ui::Prompter& page_prompter() override;
    bool open_page_url(const QUrl& url) override;
    void
    show_item_detail(const Record& detail, const QString& page_text, const QString& image_token) override;
    void play_page_item(std::int64_t item_id) override;

    void page_catalogue_changed() override { catalogue_changed(); }

    // ---- widgets (the pages reach each other through them)
    SidebarLibraries* sidebar = nullptr;
    AdaptiveStackedWidget* stack = nullptr;
    QStackedWidget* right_stack = nullptr;
    DetailInspector* detail_inspector = nullptr;
    SeriesStatusPanel* series_status = nullptr;
    EpisodeInspector* episode_inspector = nullptr;
    QWidget* episode_right = nullptr;
    QLabel* busy_label = nullptr;
    BottomStatusBar* status_bar = nullptr;

    QWidget* catalog_page = nullptr;
    QWidget* series_page = nullptr;
    QWidget* season_page = nullptr;
    QWidget* episode_page = nullptr;
    QWidget* duplicates_page = nullptr;
    QWidget* missing_episodes_page = nullptr;
    QWidget* skip_intro_page = nullptr;
    /// The skip page's face when a factory built it.
    ui::InspectorHostedPage* skip_intro_hosted = nullptr;

    QLineEdit* catalog_search = nullptr;
    QComboBox* catalog_order = nullptr;
    QPushButton* open_duplicates_btn = nullptr;
    QPushButton* skip_intro_btn = nullptr;
    QPushButton* catalog_play_btn = nullptr;
    QPushButton* catalog_identify_btn = nullptr;
    QPushButton* catalog_edit_btn = nullptr;
    QPushButton* catalog_caption_tmdb_btn = nullptr;
    QPushButton* catalog_caption_pause_btn = nullptr;
    QPushButton* catalog_caption_stop_btn = nullptr;
    QWidget* catalog_caption_rate_slot = nullptr;
    QPushButton* prev_page_btn = nullptr;
    QPushButton* next_page_btn = nullptr;
    StatCard* stat_total = nullptr;
    StatCard* stat_series = nullptr;
    StatCard* stat_seasons = nullptr;
    StatCard* stat_episodes = nullptr;
    StatCard* stat_missing = nullptr;
    StatCard* stat_errors = nullptr;
    QScrollArea* catalog_scroll = nullptr;
    QWidget* catalog_grid_host = nullptr; // the cards, each at its cell (no layout)

    Breadcrumb* breadcrumb_series = nullptr;
    SeriesHero* series_hero = nullptr;
    QGridLayout* series_info_row = nullptr;
    QScrollArea* seasons_scroll = nullptr;
    QWidget* seasons_host = nullptr;
    QGridLayout* seasons_grid = nullptr;

    Breadcrumb* breadcrumb_season = nullptr;
    QWidget* season_header = nullptr;
    CroppedImageLabel* season_poster = nullptr;
    QLabel* season_header_text = nullptr;
    QLineEdit* episode_search = nullptr;
    QTableWidget* episode_table = nullptr;

    Breadcrumb* breadcrumb_episode = nullptr;
    QPushButton* prev_episode_btn = nullptr;
    QPushButton* next_episode_btn = nullptr;
    StatusBadge* episode_badge = nullptr;
    StatusBadge* episode_state_badge = nullptr;
    QWidget* episode_left = nullptr;
    CroppedImageLabel* deep_episode_thumb = nullptr;
    QLabel* deep_episode_title = nullptr;
    QVBoxLayout* files_box = nullptr;
    QVBoxLayout* audio_box = nullptr;
    QVBoxLayout* subs_box = nullptr;
    QVBoxLayout* tech_box = nullptr;
    MetadataEditor* metadata_editor = nullptr;
    ActivityLogPanel* activity_panel = nullptr;
    ArtworkPanel* artwork_panel = nullptr;
    MatchingPanel* matching_panel = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    using Record = media::inspector::Record;
    using Records = media::inspector::Records;
    using Handler = std::function<void(const Record&)>;
    using Failure = std::function<void(const QString&)>;

    /// A catalogue view kept in memory.
    struct ViewEntry
    {
        Records rows;
        std::int64_t next_offset = 0;
        bool loaded_all = false;
        std::int64_t selected_id = 0;
        int scroll = 0;
        Record stats;
    };

    // frame
    void build_ui();
    [[nodiscard]] InspectorToolPage* tool_page(QWidget* page) const;
    void connect_actions();
    QWidget* build_placeholder_page(const QString& title);
    void show_loading_dialog_now();
    void hide_loading_dialog();
    void run_busy_task(const QString& text,
                       std::function<Record()> fn,
                       Handler on_success,
                       Failure on_error = {},
                       std::vector<QPushButton*> buttons = {});
    void hold_button(QPushButton* button);
    void release_button(QPushButton* button);
    void track_busy_worker(BusyTaskWorker* worker, std::vector<QPointer<QPushButton>> buttons = {});
    void show_right_panel(QWidget* widget);
    void hide_right_panel();
    void set_library_sidebar_visible(bool visible);
    void set_page_text(const QString& text);
    [[nodiscard]] QLayout* tabs(const QStringList& labels, const QString& active);
    void box(int kind, const QString& title, const QString& text);
    void not_available(const QString& title);

    // images
    void load_image_into_label(CroppedImageLabel* label, const std::string& source, const QString& token);
    void start_image_load(std::vector<std::pair<QString, QString>> sources,
                          std::optional<int> generation = {});
    void start_queued_image_loads();
    void on_image_loaded(int generation, const QString& payload, const QImage& image);
    void wait_image_workers(int timeout_ms = 3000);
    void pause_catalog_image_loading();
    int new_image_generation();

    // catalogue
    QWidget* build_catalog_page();
    [[nodiscard]] CatalogParams catalog_params() const;
    void
    apply_catalog_payload(const CatalogKey& key, const ViewEntry& entry, std::optional<std::int64_t> request);
    void append_catalog_rows(const CatalogKey& key, Records rows);
    void save_catalog_view_state();
    void restore_catalog_scroll(int value);
    void make_catalog_grid_host();
    /// Grid positions [first, end) of the rows near the viewport, the ones whose cards are made.
    [[nodiscard]] std::pair<std::size_t, std::size_t> catalog_card_band() const;
    /// Queues the cards of the rows near the viewport that have none yet.
    void reveal_catalog_cards();
    void render_catalog_cards();
    void create_queued_catalog_cards();
    void delete_retired_cards();
    /// Rows [start, start + count) of the catalogue join the grid; cards come as they near the viewport.
    void append_catalog_cards(std::size_t start, std::size_t count);
    void
    add_catalog_card(std::size_t index, const Record& row, const GridMetrics& metrics, std::int64_t selected);
    void render_catalog_stats(const Record& stats);
    void update_catalog_loaded_label();
    void maybe_load_more_catalog();
    [[nodiscard]] bool near_catalog_bottom() const;
    void drain_catalog_image_queue();
    [[nodiscard]] std::vector<QString> visible_catalog_image_tokens() const;

    // drill-down pages
    QWidget* build_series_page();
    QWidget* build_season_page();
    QWidget* build_episode_page();
    QWidget* build_episode_left_column();
    QWidget* build_episode_right_panel();
    void show_series_data(const Record& row, const Record& loaded);
    void render_series_info(const Record& row, const Record& summary);
    void render_season_cards(const Records& seasons);
    void show_season_data(const Record& row, const Record& loaded);
    void render_episode_table(const Records& episodes);
    void show_episode_data(const Record& loaded);
    void render_episode_detail(const Record& loaded);
    void fill_vertical_box(QVBoxLayout* layout, const QStringList& lines);
    [[nodiscard]] Record episode_row_from_table() const;

    // identification and editing
    int run_modal(QDialog& dialog);
    void open_metadata_editor(std::int64_t item_id, const Record& loaded);

    // playback
    void open_playable_result(std::int64_t item_id, const Record& playable, double start_seconds);
    void open_telegram_file(const QString& message_id,
                            const QString& channel_id,
                            const QString& file_name,
                            double start_seconds);

    InspectorTabServices m_services;
    std::shared_ptr<media::inspector::InspectorRepository> m_repo;

    // shared browse state
    std::optional<std::int64_t> m_library_id;
    Records m_libraries;
    Record m_selected_row = Record::object();
    Record m_current_series = Record::object();
    Record m_current_season = Record::object();
    Record m_current_episode = Record::object();
    Records m_season_episodes;
    Record m_episode_context = Record::object();
    bool m_libraries_loading = false;
    bool m_libraries_loaded = false;
    bool m_reload_on_show = false;
    bool m_closing = false;

    // catalogue
    Records m_catalog_rows;
    std::int64_t m_catalog_next_offset = 0;
    bool m_catalog_loaded_all = false;
    bool m_catalog_loading_more = false;
    std::optional<CatalogKey> m_catalog_active_key;
    ViewCache<ViewEntry> m_catalog_view_cache;
    std::int64_t m_catalog_load_request = 0;
    GridMetrics m_catalog_layout_signature;
    std::map<std::int64_t, QPointer<MediaPosterCard>> m_catalog_cards;
    std::map<QString, QString> m_catalog_image_sources;
    std::set<QString> m_catalog_loaded_image_tokens;
    std::map<QString, QPointer<MediaPosterCard>> m_catalog_token_to_card;
    std::vector<QString> m_pending_catalog_image_tokens;
    std::deque<std::size_t> m_card_queue; // rows near the viewport whose cards are still to be made
    bool m_catalog_recheck_done = false;
    bool m_catalog_settling = false;
    std::deque<QPointer<QWidget>> m_retired_hosts; // old grids whose cards are deleted in steps
    QWidget* m_catalog_grid_page = nullptr; // the catalogue scroll area's widget, holding the grid host
    std::size_t m_catalog_grid_cards = 0;   // cards placed in the current grid host
    std::vector<QPointer<MediaPosterCard>> m_grid_cards; // by grid position; null until made
    QTimer* m_card_timer = nullptr;
    QTimer* m_retire_timer = nullptr;

    // images
    int m_image_generation = 0;
    QHash<QString, QPointer<CroppedImageLabel>> m_image_labels;
    std::vector<QPointer<ImageLoadWorker>> m_image_workers;
    std::deque<QPointer<ImageLoadWorker>> m_queued_image_workers;
    int m_peak_image_workers = 0;

    // busy machinery
    std::vector<QPointer<BusyTaskWorker>> m_busy_workers;
    QPointer<LoadingDialog> m_loading_dialog;
    QString m_loading_text;

    QTimer* m_loading_timer = nullptr;
    QTimer* m_filter_timer = nullptr;
    QTimer* m_layout_timer = nullptr;
    QTimer* m_visible_image_timer = nullptr;
};

/// The name the host page and older code know the tab by.
using MediaInspectorTab = MediaLibraryHierarchyInspectorTab;

} // namespace qv::pages::inspector
