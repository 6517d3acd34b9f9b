#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "base/stop_token.h"
#include "file_manager/index_access.h"
#include "file_manager/permanent_delete.h"
#include "storage/index/trash.h"
#include "ui/gui_relay.h"
#include "ui/page_hooks.h"
#include "ui/theme/theme_runtime.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QHBoxLayout;
class QTableWidget;

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::channels {
struct DeleteRunResult;
} // namespace qv::channels

namespace qv::ui {
class Prompter;
} // namespace qv::ui

namespace qv::pages {
class TelegramDeleteWorker;
} // namespace qv::pages

namespace qv::pages::trash {

/// What the trash page needs of the window.
struct TrashPageServices
{
    std::function<qv::file_manager::IndexRef()> index;
    std::shared_ptr<WorkerPool> pool; // the page's reads and index work, never the GUI thread
    ui::CurrentAccountSource current_account;
    ui::Prompter* prompter = nullptr; // none: Qt's own boxes
    /// A channel's title from its bare id, empty when unknown; called on the pool.
    std::function<std::string(const qv::file_manager::IndexRef&, const std::string& bare)> channel_title;
};

/// "Cestino": the trash folder by folder, rows arriving a page at a time. The person restores, removes
/// from the index only or deletes for good (the messages from Telegram with the account, then the rows),
/// empties the trash and clears the empty trashed folders. One operation at a time; every read and write
/// runs on the pool, the Telegram delete on the account's loop.
class TrashManagerTab final : public QWidget, public ui::PageWork, public ui::ThemeAware
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrashManagerTab)

public:
    static constexpr int kPageRows = 500;

    explicit TrashManagerTab(TrashPageServices services, QWidget* parent = nullptr);
    ~TrashManagerTab() override;

    [[nodiscard]] bool has_running_work() const override;
    void apply_modern_style() override;

    /// No listing read and no operation under way.
    [[nodiscard]] bool idle() const;

    [[nodiscard]] QTableWidget* table() const { return m_table; }

    [[nodiscard]] QStringList breadcrumb() const;
    [[nodiscard]] QString status_text() const;

    [[nodiscard]] bool has_more_rows() const { return m_more; }

    /// Reads the current level again from its first page.
    void reload();
    /// Enters a trashed folder (as a double click on its row does); back with open_crumb.
    void open_folder(const QString& folder_id, const QString& name);
    /// Goes back to the crumb at `depth` (0: the trash's top level).
    void open_crumb(int depth);
    void set_filter(const QString& text);
    /// The next page of the current listing.
    void load_more();

    void restore_selected();
    void delete_selected_permanently();
    void remove_selected_from_db();
    void empty_trash();
    void clear_empty_folders();
    /// "Interrompi": the running delete or emptying stops at its next safe point.
    void stop();

Q_SIGNALS:
    /// A page of rows arrived (or the read failed).
    void listing_loaded();
    /// An operation ended, with the text the person was shown.
    void operation_finished(const QString& text);

private:
    struct Level
    {
        QString folder_id;
        QString name;
    };

    void build();
    void request_page(bool first);
    void append_rows(const std::vector<storage::index::TrashRow>& rows, const std::vector<QString>& titles);
    [[nodiscard]] std::vector<storage::index::TrashRow> selected_rows() const;
    void run(std::function<std::function<void()>()> job);
    void begin_operation(const QString& text, bool stoppable);
    void end_operation(const QString& text, int box_kind, const QString& box);
    void delete_rows_permanently(std::vector<storage::index::TrashRow> rows, bool whole_trash);
    void on_telegram_deleted(const channels::DeleteRunResult& result);
    void empty_trash_db_only();
    void refresh_buttons();
    void rebuild_crumbs();
    [[nodiscard]] ui::Prompter& prompter() const;

    TrashPageServices m_services;
    std::vector<Level> m_levels; // the folders entered, top first
    QString m_filter;
    storage::index::TrashCursor m_cursor;
    bool m_more = false;
    bool m_reading = false;
    bool m_busy = false;
    int m_generation = 0;
    StopSource m_stop;
    qv::file_manager::PermanentDeletePreparation m_prepared;
    qv::file_manager::IndexRef m_delete_index;
    QPointer<TelegramDeleteWorker> m_worker;
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
    const std::shared_ptr<ui::GuiRelay> m_relay = ui::GuiRelay::make(this);

    QLabel* m_title = nullptr;
    QHBoxLayout* m_crumbs = nullptr;
    QLineEdit* m_filter_edit = nullptr;
    QTableWidget* m_table = nullptr;
    QLabel* m_status = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_stop_button = nullptr;
    std::vector<QPushButton*> m_actions;
};

} // namespace qv::pages::trash
