#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>
#include <QString>
#include <QThread>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

#include "pages/media_library/channel_picker.h"
#include "pages/media_library/settings_form.h"
#include "pages/media_library/workers/media_connection_workers.h"
#include "pages/media_library/workers/media_db_workers.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"
#include "ui/page_hooks.h"
#include "ui/worker_holder.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class QTimer;

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::media::writeback {
class CoverSync;
} // namespace qv::media::writeback

namespace qv::ui {
class GuiRelay;
class Prompter;
} // namespace qv::ui

namespace qv::pages::media_library {

class ChannelBackupPickerDialog;
class MediaLibraryAlignWorker;
class MediaLibraryDeleteWorker;
class MediaLibraryFsCheckWorker;
class MediaLibraryPendingScrapeWorker;
class MediaScanWorker;
class MediaCoverSyncWorker;

/// What the page works with, handed in by the composition root.
struct MediaLibraryServices
{
    storage::media::MediaDb media;
    /// The index the scans and the folder picker read; asked at each use.
    std::function<std::filesystem::path()> index_path;
    ui::CurrentAccountSource current_account;
    /// Where every read and write of the page runs (one thread keeps them in order); none: one of its own.
    std::shared_ptr<WorkerPool> pool;
    /// Every box and question; null: Qt's.
    ui::Prompter* prompter = nullptr;
    /// TMDB's endpoints for the scans; none: from the environment.
    std::optional<std::pair<std::string, std::string>> tmdb_endpoints;
    /// The account's channels as (title, id): its cached list, or with `live` the channels it runs asked of
    /// Telegram. Run on the page's pool; none: the account's channel cache and dialogs over its loop.
    std::function<Result<std::vector<ChannelChoice>>(const ui::CurrentAccount&, bool live)> channels;
    /// The publication and the restore the workers run; none: the media database's own.
    PublishJob publish;
    RestoreJob restore;
    /// The library bots' getMe for the publications (on their own thread); none: names not refreshed.
    identities::BotGetMe library_bot_get_me;
    /// The publication's upload lanes sign the account in again through it; none: no publication.
    std::shared_ptr<mtproto::ClientFactory> telegram;
    /// The maker of a library's cover upload over the account connected now, asked on the GUI thread; the
    /// maker runs on the page's pool (it reads the account's session on its loop). Null, or nothing made:
    /// "Copertine" says the login is not ready.
    std::function<std::function<std::shared_ptr<media::writeback::CoverSync>(std::int64_t library_id)>()>
        cover_sync;
    /// The streaming server's stream bot pool on its loop, asked at each "Bot streaming"; null or an empty
    /// answer: the pool is not ready.
    std::function<StreamBotRefresh()> stream_bots;
    /// The channels of the playable files; none: the media database's and the index's.
    StreamingChannelReader streaming_channels;
};

/// "Gestione Librerie": the media libraries listed, added, edited, removed and scanned, and the media
/// settings. The constructor builds widgets only; every database read and write runs on the page's pool
/// and comes back queued, and scans and removals run in their own threads. Thread: the GUI thread.
class MediaLibraryTab final : public QWidget, public ui::PageWork, public ui::MediaLibraryHooks
{
    Q_OBJECT

public:
    explicit MediaLibraryTab(MediaLibraryServices services, QWidget* parent = nullptr);
    ~MediaLibraryTab() override;

    MediaLibraryTab(const MediaLibraryTab&) = delete;
    MediaLibraryTab& operator=(const MediaLibraryTab&) = delete;

    // ui::MediaLibraryHooks
    void add_library() override;
    void start_scan(std::int64_t library_id, bool refresh_metadata) override;
    void schedule_auto_backup(const QString& reason, bool force) override;
    void on_catalogue_changed(std::function<void()> listener) override;

    // ui::PageWork
    [[nodiscard]] bool has_running_work() const override;

    void edit_library();
    void remove_library();
    void start_delete_library(std::int64_t library_id, const QString& name, bool publish_after);
    void scan_selected();
    void refresh_metadata_selected();
    /// "Allinea file system": the selected libraries compared with the drive after a confirmation, then
    /// what is new or renamed looked up on TMDB.
    void align_selected();
    void start_align(const std::vector<std::int64_t>& library_ids);
    void refresh_libraries();
    void refresh_sync_log();
    /// "Copertine": a full scan of the current library, then its covers uploaded into the drive.
    void sync_covers_selected();
    void start_cover_sync(std::int64_t library_id);
    /// "Thumb episodi": the series library's episode images switched on, then a scan.
    void download_missing_episode_images_selected();
    /// "Bot streaming": after a question, which bot reads which channel probed by the stream bot pool.
    void refresh_stream_bot_cache();
    /// "Bot Librerie": the server page's library-bot sub-page.
    void open_library_bots_tab();
    /// "Test TMDB": one search on a worker with the key shown.
    void test_metadata_connection();
    /// "Test connessione TIDAL": a token asked of TIDAL on a worker.
    void test_tidal_connection();
    void save_settings();
    /// "Pulisci cache": empties the saved image cache folder after a question; refuses any other folder.
    void clear_image_cache();
    /// "Backup DB Telegram": the settings saved, then a manual backup.
    void backup_to_telegram();
    /// "Rigenera DB app": after a question, the TV-app artefacts alone (no encrypted backup).
    void rebuild_app_db_artifacts();
    void start_media_db_backup(bool manual,
                               const QString& reason = {},
                               std::optional<bool> encrypted_override = {});
    /// "Ripristina DB": the newest encrypted backup brought back by a worker, after a question.
    void restore_from_telegram();
    /// "Allinea e pubblica DB": the chosen libraries aligned, their novelties scraped, the database
    /// published.
    void sync_align_scan_upload();
    /// "Aggiorna e rigenera database": every library's metadata refreshed, then the TV-app database
    /// published.
    void refresh_all_metadata_and_rebuild_app_db();

    [[nodiscard]] bool catalog_sync_active() const { return m_catalog_sync_active; }

    [[nodiscard]] bool refresh_all_active() const { return m_refresh_all_active; }

    /// Reloads the account's channels on the pool (the live list with `force_refresh`).
    void load_available_channels(bool force_refresh = false, bool open_dialog = false);
    /// "Scegli canali...": the picker over the channels known now (filled in when the list arrives).
    void pick_backup_channels();
    void toggle_pause_current_operation();
    void stop_current_operation();
    void append_log(const QString& text);
    void show_button_doc(const QString& key);

    [[nodiscard]] std::optional<std::int64_t> selected_library_id() const;
    [[nodiscard]] std::vector<std::int64_t> selected_library_ids() const;

    [[nodiscard]] const std::vector<storage::media::MediaLibrary>& library_rows() const
    {
        return m_library_rows;
    }

    /// Whether the first list has arrived (the table reads "Caricamento librerie..." until then).
    [[nodiscard]] bool libraries_loaded() const { return m_loaded; }

    /// Jobs handed to the pool whose answer has not come back yet.
    [[nodiscard]] int pending_jobs() const { return m_pending_jobs; }

    [[nodiscard]] MediaScanWorker* scan_worker() const;

    [[nodiscard]] MediaDbBackupWorker* backup_worker() const { return m_backup_worker.data(); }

    [[nodiscard]] MediaDbRestoreWorker* restore_worker() const { return m_restore_worker.data(); }

    [[nodiscard]] const std::vector<ChannelChoice>& available_channels() const
    {
        return m_available_channels;
    }

    [[nodiscard]] bool channels_loading() const { return m_channels_loading; }

    [[nodiscard]] const std::vector<std::string>& selected_backup_channels() const
    {
        return m_selected_backup_channels;
    }

    void set_selected_backup_channels(std::vector<std::string> ids);

    [[nodiscard]] const QString& pending_auto_backup_reason() const { return m_pending_auto_backup_reason; }
    [[nodiscard]] MediaLibraryAlignWorker* align_worker() const;
    [[nodiscard]] MediaLibraryPendingScrapeWorker* pending_scrape_worker() const;
    [[nodiscard]] MediaCoverSyncWorker* cover_worker() const;
    [[nodiscard]] StreamBotCacheRefreshWorker* stream_bot_refresh_worker() const;

private:
    struct SettingsFields;
    enum class Work
    {
        scan,
        removal,
        alignment,
        backup,
        restore,
        catalog_sync,
        refresh_all,
        covers,
        stream_bots,
    };
    enum class Chain
    {
        none,
        catalog_sync,
        refresh_all,
    };

    struct CatalogSyncState
    {
        std::vector<std::int64_t> library_ids;
        std::map<std::int64_t, QString> libraries; // id -> name
        std::map<std::int64_t, std::string> types;
        std::vector<std::int64_t> scan_queue;
        std::size_t scan_done = 0;
        QVariantList scan_results;
        QVariantMap align_meta;
        bool db_changed = false;
        std::chrono::steady_clock::time_point started_at;
    };

    struct RefreshAllState
    {
        std::vector<std::int64_t> queue;
        std::map<std::int64_t, QString> libraries;
        std::map<std::int64_t, std::string> types;
        std::size_t done = 0;
        QVariantList results;
        std::chrono::steady_clock::time_point started_at;
    };

    void build_ui();
    QWidget* build_actions_column();
    QWidget* build_tabs();
    QWidget* build_libraries_page();
    QWidget* build_backup_page();
    QWidget* build_metadata_page();
    QWidget* build_music_page();
    QWidget* build_images_page();
    QWidget* build_sync_log_page();
    QWidget* build_status_box();
    QPushButton* command_button(const char* attr,
                                const char* label,
                                const char* variant,
                                const char* icon,
                                const char* tooltip,
                                bool pointing = true);
    QPushButton* inline_info_button(const QString& key);
    QWidget* button_row(QPushButton* button, const QString& key);
    QLabel* summary_card(QGridLayout* grid, int column, const QString& caption);
    void apply_modern_style();

    /// Runs `job` on the pool; `done` gets its value on the GUI thread while the page lives.
    template <class T> void run_job(std::function<T()> job, std::function<void(T)> done);

    void first_load();
    void show_libraries(std::vector<storage::media::MediaLibrary> rows,
                        std::map<std::int64_t, std::string> profiles);
    void render_library_table(bool reset_page = false);
    void rebuild_sync_library_filter();
    void show_settings(const MediaSettingsValues& values);
    [[nodiscard]] MediaSettingsValues read_settings_fields() const;
    /// Saves the fields, then runs `then` with whether the save committed.
    void save_settings_then(std::function<void(bool saved)> then);
    void start_scan_with(std::int64_t library_id, bool sync_covers_after, bool refresh_metadata);
    void begin_scan(std::int64_t library_id, bool refresh_metadata, const std::string& type);
    void begin_cover_sync(std::int64_t library_id, std::shared_ptr<media::writeback::CoverSync> job);
    void on_cover_finished(bool ok, const QString& message, const QVariantMap& counts);
    void on_stream_bot_cache_finished(bool ok, const QString& message, const QVariantMap& result);
    void on_tmdb_test_finished(bool ok, const QString& message, const QString& outcome);
    void on_tidal_test_finished(bool ok, const QString& message);
    void on_scan_finished(bool ok, const QString& message, const QVariantMap& stats);
    void on_align_finished(bool ok, const QString& message, const QVariantMap& result);
    void start_next_align_scan();
    void on_align_scan_progress(int percent, const QString& message);
    void on_align_scan_finished(bool ok, const QString& message, const QVariantMap& result);
    /// The quick read-only check of the current library, once a selection has stayed for 900 ms.
    void schedule_selected_library_fs_check();
    void run_selected_library_fs_check();
    void on_library_fs_check_finished(bool ok, const QString& message, const QVariantMap& result);
    /// The refusal of a start while an alignment (with its scraping steps) or a removal runs; true when refused.
    [[nodiscard]] bool refuse_beside_alignment(const QString& title);
    void on_delete_finished(bool ok, const QString& message, const QVariantMap& stats, bool publish_after);
    void finish_pending_removals(std::vector<std::int64_t> ids);
    void resume_removal(std::int64_t library_id);
    void open_library_dialog(const std::optional<storage::media::MediaLibrary>& library,
                             std::vector<storage::media::ScraperProfile> profiles);
    void notify_catalogue_changed();
    void work_started(Work kind, const QString& label);
    void work_ended(Work kind);
    void set_operation_running(bool running, const QString& label = {});
    [[nodiscard]] QObject* current_worker() const;
    void update_channels_summary();
    /// Reloads the fields from the stored settings (after a restore: the restored ones).
    void load_settings(std::function<void()> then = {});
    [[nodiscard]] MediaDbJobSetup job_setup(const ui::CurrentAccount& account) const;
    void on_backup_progress(int percent, const QString& message);
    void on_backup_finished(bool ok, const QString& message, const QVariantMap& result);
    void start_restore(const QStringList& channels);
    void on_restore_fewer(qlonglong live_libraries,
                          qlonglong live_items,
                          qlonglong backup_libraries,
                          qlonglong backup_items);
    void on_restore_finished(bool ok, const QString& message, const QVariantMap& details);
    void start_catalog_sync(const std::vector<storage::media::MediaLibrary>& libraries);
    void on_catalog_sync_align_finished(bool ok, const QString& message, const QVariantMap& result);
    void start_next_catalog_sync_scan();
    void on_catalog_sync_scan_finished(bool ok, const QString& message, const QVariantMap& result);
    void start_catalog_sync_backup_or_finish();
    void catalog_sync_publish();
    void finish_catalog_sync(bool ok, const QString& message, bool warning = false);
    void start_refresh_all(const std::vector<storage::media::MediaLibrary>& libraries);
    void start_next_refresh_all_metadata_scan();
    void on_refresh_all_metadata_finished(bool ok, const QString& message, const QVariantMap& result);
    void start_refresh_all_app_db_backup();
    void finish_refresh_all_app_db(bool ok, const QString& message, bool warning = false);
    /// The publication step of a chain: its own worker, or a wait for the backup already running.
    void start_chain_backup(Chain chain, const std::vector<std::string>& channels, bool encrypted);
    void on_chain_backup_finished(Chain chain, bool ok, const QString& message, const QVariantMap& result);
    void apply_tidal_rule();

    /// A publication runs until its result has come: its thread may still be ending after that.
    [[nodiscard]] bool publishing() const { return !m_backup_worker.isNull(); }
    /// Opens the picker; `chosen` hears whether it was accepted (the choice then made).
    void open_channel_picker(std::function<void(bool accepted)> chosen = {});

    MediaLibraryServices m_services;
    ui::Prompter& m_prompter;
    std::shared_ptr<ui::GuiRelay> m_relay;
    int m_pending_jobs = 0;
    bool m_loaded = false;

    std::vector<storage::media::MediaLibrary> m_library_rows;
    std::map<std::int64_t, std::string> m_profile_name_by_id;
    int m_library_page = 0;
    std::optional<std::int64_t> m_active_scan_library_id;
    std::string m_active_scan_type;
    std::vector<std::pair<Work, QString>> m_live_work;
    std::vector<std::int64_t> m_resume_removals;
    bool m_scan_starting = false;
    bool m_stop_requested = false;
    std::vector<std::function<void()>> m_catalogue_listeners;
    std::vector<std::string> m_selected_backup_channels;
    std::vector<ChannelChoice> m_available_channels;
    bool m_channels_loading = false;
    QPointer<ChannelBackupPickerDialog> m_open_picker;
    QString m_pending_auto_backup_reason;
    ui::WorkerHolder m_backup_holder;
    QPointer<MediaDbBackupWorker> m_backup_worker;
    ui::WorkerHolder m_restore_holder;
    QPointer<MediaDbRestoreWorker> m_restore_worker;
    bool m_catalog_sync_active = false;
    bool m_catalog_sync_cancel_requested = false;
    std::optional<CatalogSyncState> m_catalog_sync_state;
    bool m_refresh_all_active = false;
    bool m_refresh_all_cancel_requested = false;
    std::optional<RefreshAllState> m_refresh_all_state;
    Chain m_chain_waiting_backup = Chain::none;

    ui::WorkerHolder m_scan_holder;
    ui::WorkerHolder m_delete_holder;
    QPointer<MediaScanWorker> m_scan_worker;
    QPointer<MediaLibraryDeleteWorker> m_delete_worker;
    ui::WorkerHolder m_align_holder;
    ui::WorkerHolder m_pending_scrape_holder;
    QPointer<MediaLibraryAlignWorker> m_align_worker;
    QPointer<MediaLibraryPendingScrapeWorker> m_pending_scrape_worker;
    std::vector<std::pair<std::int64_t, QString>> m_align_scan_queue; // (id, name)
    std::size_t m_align_scan_done = 0;
    QTimer* m_fs_check_timer = nullptr;
    ui::WorkerHolder m_fs_check_holder;
    QPointer<MediaLibraryFsCheckWorker> m_fs_check_worker;
    std::set<std::array<std::int64_t, 6>> m_fs_prompted_signatures; // changes already offered, never cleared
    std::optional<std::int64_t> m_sync_after_scan_library_id;
    bool m_cover_starting = false;
    ui::WorkerHolder m_cover_holder;
    QPointer<MediaCoverSyncWorker> m_cover_worker;
    ui::WorkerHolder m_stream_bot_holder;
    QPointer<StreamBotCacheRefreshWorker> m_stream_bot_worker;
    bool m_tidal_starting = false;
    ui::WorkerHolder m_tidal_holder;
    QPointer<TidalConnectionTestWorker> m_tidal_worker;
    ui::WorkerHolder m_tmdb_holder;
    QPointer<TmdbConnectionTestWorker> m_tmdb_worker;

    std::unique_ptr<SettingsFields> m_fields;
    std::map<std::string, QPushButton*> m_buttons;
    QLabel* m_summary_libraries = nullptr;
    QLabel* m_summary_items = nullptr;
    QLabel* m_summary_bots = nullptr;
    QLabel* m_summary_backup = nullptr;
    QTabWidget* m_tabs = nullptr;
    QLineEdit* m_search = nullptr;
    QTableWidget* m_table = nullptr;
    QComboBox* m_page_size = nullptr;
    QLabel* m_page_label = nullptr;
    QPushButton* m_prev = nullptr;
    QPushButton* m_next = nullptr;
    QLabel* m_sync_cards[4] = {nullptr, nullptr, nullptr, nullptr};
    QComboBox* m_sync_library = nullptr;
    QComboBox* m_sync_operation = nullptr;
    QComboBox* m_sync_limit = nullptr;
    QTableWidget* m_sync_table = nullptr;
    QLabel* m_status = nullptr;
    QProgressBar* m_progress = nullptr;
    QPlainTextEdit* m_log = nullptr;
    QPushButton* m_pause = nullptr;
    QPushButton* m_stop = nullptr;
};

} // namespace qv::pages::media_library
