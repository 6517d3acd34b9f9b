#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "media/inspector/identification.h"
#include "pages/inspector/workers/identify_workers.h"
#include "storage/media/media_db.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QThread;
class QTimer;

namespace qv::ui {
class MediaLibraryHooks;
class Prompter;
} // namespace qv::ui

namespace qv::pages::inspector {

class ImageLoadWorker;

struct IdentifyDialogServices
{
    explicit IdentifyDialogServices(storage::media::MediaDb media_db)
        : media(std::move(media_db))
    {}

    storage::media::MediaDb media;
    ui::Prompter* prompter = nullptr; // null: Qt's boxes
    /// Where the media database backup is asked for; null or returning null: no backup.
    std::function<ui::MediaLibraryHooks*()> media_library;
    /// Null: the configured TMDB address (QUIVERLY_TMDB_API_URL, QUIVERLY_TMDB_IMAGE_URL).
    std::optional<media::scrapers::TmdbEndpoints> tmdb_endpoints;
    /// The upload steps of the associated item's images; null (or no account): uploads fail with a log line.
    CoverSyncSource cover_sync;
    int skip_interval_ms = 15000;
    int auto_associate_ms = 80;
};

/// "🧠 Associazione guidata TMDb": walks a queue of items (one entry per series), searches TMDB for each,
/// shows the results with their posters and associates one with a click, by itself for a single result in
/// guided mode or for the best one in automatic mode. The settings, the queue, the searches, the posters and
/// the association run on worker threads; the status line and the bar follow their signals. Navigation,
/// "Associa" and the skip timer are refused while an association runs. The background workers of an
/// association outlive the dialog's closing; the dialog is deleted once they have reported
/// (delete_when_idle). Thread: the GUI thread.
class ManualIdentifyDialog final : public QDialog
{
    Q_OBJECT

public:
    ManualIdentifyDialog(IdentifyDialogServices services,
                         std::optional<std::int64_t> library_id,
                         std::optional<std::int64_t> item_id,
                         QWidget* parent = nullptr,
                         std::optional<std::vector<nlohmann::json>> queue_rows = std::nullopt,
                         bool automatic = false);
    ~ManualIdentifyDialog() override;

    ManualIdentifyDialog(const ManualIdentifyDialog&) = delete;
    ManualIdentifyDialog& operator=(const ManualIdentifyDialog&) = delete;

    void search(bool automatic_search = false);
    void associate(bool automatic_association = false);
    void next_item();
    void skip_item();
    void prev_item();
    void complete_now();
    /// Deletes the dialog once no worker of it runs (now when none does).
    void delete_when_idle();

    // ---- what the tests read
    [[nodiscard]] QString status_text() const;
    [[nodiscard]] QString details_text() const;
    [[nodiscard]] int result_count() const;

    [[nodiscard]] bool associating() const { return m_associating; }

    [[nodiscard]] bool busy() const;

    [[nodiscard]] const std::vector<nlohmann::json>& queue() const { return m_queue; }

    [[nodiscard]] std::size_t index() const { return m_index; }

    [[nodiscard]] bool skip_timer_active() const;
    [[nodiscard]] int running_workers() const;

    QLineEdit* title_edit = nullptr;
    QLineEdit* year_edit = nullptr;
    QLineEdit* tmdb_id_edit = nullptr;
    QPushButton* prev_btn = nullptr;
    QPushButton* search_btn = nullptr;
    QPushButton* associate_btn = nullptr;
    QPushButton* skip_btn = nullptr;
    QPushButton* next_btn = nullptr;
    QPushButton* complete_btn = nullptr;
    QProgressBar* progress = nullptr;
    QListWidget* results_list = nullptr;
    QTextEdit* details = nullptr;
    QLabel* status = nullptr;

Q_SIGNALS:
    /// An association was written (for the opener's reload).
    void item_associated(qint64 item_id);
    /// Automatic mode reached the end of its queue.
    void automatic_finished(int associated, int without_result);

private:
    void build_ui();
    void start_loading(bool after_association);
    void on_loaded(const QVariant& payload, bool after_association);
    void load_current();
    [[nodiscard]] const nlohmann::json* current_row() const;
    void restart_skip_timer();
    void auto_skip_current();
    void on_searched(int generation,
                     const QString& query,
                     const QString& year,
                     const QString& results,
                     const QString& failure);
    void show_result(int row);
    void load_posters();
    void on_poster(int generation, const QString& payload, const QImage& image);
    void on_associated(int failure, const QString& message, const QString& details_json);
    void finish_association();
    void finish_automatic();
    void schedule_media_db_backup(const QString& reason);
    void set_associating(bool on);
    void track(QThread* worker);
    void box(int kind, const QString& title, const QString& text);
    [[nodiscard]] bool at_last_entry() const;

    IdentifyDialogServices m_services;
    std::optional<std::int64_t> m_library_id;
    std::optional<std::int64_t> m_item_id;
    const std::optional<std::vector<nlohmann::json>> m_handed;
    const bool m_automatic;

    media::inspector::Settings m_settings;
    bool m_loaded = false;
    std::vector<nlohmann::json> m_queue;
    std::size_t m_index = 0;
    std::set<media::inspector::QueueKey> m_associated;
    nlohmann::json m_results = nlohmann::json::array();
    nlohmann::json m_association_row;
    bool m_associating = false;
    bool m_searching = false;
    bool m_key_warned = false;
    bool m_backup_requested = false;
    bool m_automatic_done = false;
    bool m_delete_when_idle = false;
    int m_search_generation = 0;
    int m_auto_associated = 0;
    int m_auto_without_result = 0;
    std::vector<QPointer<QThread>> m_workers;
    QTimer* m_skip_timer = nullptr;
    QTimer* m_auto_timer = nullptr;
};

} // namespace qv::pages::inspector
