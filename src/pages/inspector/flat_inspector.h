#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QHash>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "media/inspector/flat_tree.h"
#include "pages/inspector/workers/identify_workers.h"
#include "storage/media/media_db.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QThread;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace qv::ui {
class MediaLibraryHooks;
class Prompter;
} // namespace qv::ui

// The older, flat inspector of the media library: one tree of a library's series (with seasons and
// episodes), films and other items with their poster, backdrop and metadata state. It stands in under
// "Ispeziona Libreria" when the hierarchical inspector cannot be built.
namespace qv::pages::inspector::legacy {

struct FlatInspectorServices
{
    explicit FlatInspectorServices(storage::media::MediaDb media_db)
        : media(std::move(media_db))
    {}

    storage::media::MediaDb media;
    ui::Prompter* prompter = nullptr; // null: Qt's boxes
    /// The media library page (scans, backups); null or returning null: none loaded.
    std::function<ui::MediaLibraryHooks*()> media_library;
    /// Runs a modal dialog and gives its result; null: QDialog::exec.
    std::function<int(QDialog& dialog)> run_dialog;
    std::shared_ptr<const media::scrapers::TmdbEndpoints> tmdb_endpoints;
    CoverSyncSource cover_sync;
};

/// "Ispeziona Libreria" in its flat form. Rows load on a worker (at most 50000), the tree is built from
/// them in slices on the GUI thread, previews (the first 220 nodes of a build) come through ImageLoadWorker,
/// and every read or write of the page runs on a worker. Re-rendering (search, "Anteprime") never queries
/// the database. Thread: the GUI thread.
class MediaInspectorTab final : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kRowLimit = 50000;
    static constexpr int kPreviewLimit = 220;
    static constexpr int kIconCacheLimit = 600;

    explicit MediaInspectorTab(FlatInspectorServices services, QWidget* parent = nullptr);
    ~MediaInspectorTab() override;

    MediaInspectorTab(const MediaInspectorTab&) = delete;
    MediaInspectorTab& operator=(const MediaInspectorTab&) = delete;

    void refresh_libraries();
    void refresh_items();
    void append_status_message(const QString& text);

    void manual_identify_placeholder();
    void automatic_identify_filtered();
    void edit_selected_metadata();
    void download_missing_season_images();
    void download_missing_episode_thumbs();

    // ---- state the tests read
    [[nodiscard]] const media::inspector::Records& rows() const { return m_rows; }

    /// A load, a tree build, a preview batch or a page task is under way.
    [[nodiscard]] bool busy() const;

    [[nodiscard]] int previews_requested() const { return m_previews_requested; }

    [[nodiscard]] std::size_t pending_previews() const { return m_pending_previews.size(); }

    [[nodiscard]] bool libraries_loaded() const { return m_libraries_loaded; }

    QLabel* pill = nullptr;
    QComboBox* library_combo = nullptr;
    QComboBox* status_combo = nullptr;
    QComboBox* type_combo = nullptr;
    QComboBox* image_mode_combo = nullptr;
    QLineEdit* search_edit = nullptr;
    QCheckBox* previews_check = nullptr;
    QPushButton* refresh_btn = nullptr;
    QPushButton* manual_btn = nullptr;
    QPushButton* auto_btn = nullptr;
    QPushButton* edit_btn = nullptr;
    QPushButton* poster_btn = nullptr;
    QPushButton* seasons_btn = nullptr;
    QPushButton* thumbs_btn = nullptr;
    QLabel* stats_label = nullptr;
    QProgressBar* progress = nullptr;
    QTreeWidget* tree = nullptr;
    QLabel* title_label = nullptr;
    QLabel* meta_label = nullptr;
    QTextEdit* details_text = nullptr;

private:
    using Record = media::inspector::Record;
    using Records = media::inspector::Records;

    void build_ui();
    void apply_style();
    void run_task(std::function<QVariant()> work,
                  std::function<void(const QVariant&)> done,
                  std::function<void(const QString&)> failed = {});
    void box(int kind, const QString& title, const QString& text);
    [[nodiscard]] int run_modal(QDialog& dialog);
    [[nodiscard]] std::optional<std::int64_t> selected_library() const;
    [[nodiscard]] QString status_filter() const;
    [[nodiscard]] QString type_filter() const;
    void sync_image_mode_combo();
    void sync_series_action_buttons();
    void clear_items_prompt(const QString& text);
    void on_library_changed();
    void on_image_mode_changed();
    void on_rows_loaded(const QVariant& payload);
    void refresh_stats();
    void rerender_current_items();
    void start_tree_build();
    void build_tree_slice();
    void finish_tree_build();
    QTreeWidgetItem* make_tree_item(const Record& row, const std::string& extra);
    void start_previews();
    void on_preview(int generation, const QString& payload, const QImage& image);
    void on_current_item_changed();
    [[nodiscard]] const Record* row_of(const QTreeWidgetItem* node) const;
    [[nodiscard]] std::optional<std::int64_t> selected_series_library_id();
    void rescan_series_library(std::int64_t library_id, const QString& message);
    void open_identify(std::optional<std::vector<nlohmann::json>> queue, bool automatic);

    FlatInspectorServices m_services;
    Records m_rows;
    std::map<std::int64_t, std::size_t> m_row_index;
    media::inspector::Records m_libraries;
    bool m_libraries_loaded = false;
    bool m_loading = false;
    bool m_user_loaded = false;
    int m_tasks = 0;

    // the tree build in slices
    std::vector<media::inspector::FlatNode> m_nodes;
    std::deque<std::pair<QTreeWidgetItem*, const media::inspector::FlatNode*>> m_build_queue;
    bool m_building = false;
    int m_generation = 0;
    QTimer* m_build_timer = nullptr;

    // previews
    std::vector<std::pair<QString, QTreeWidgetItem*>> m_pending_previews; // source, node
    int m_previews_requested = 0;
    QHash<QString, QIcon> m_icon_cache;
    std::map<QString, std::vector<QTreeWidgetItem*>> m_preview_targets;
    QPointer<QThread> m_preview_worker;

    QTimer* m_search_timer = nullptr;
    std::int64_t m_detail_request = 0;
};

} // namespace qv::pages::inspector::legacy
