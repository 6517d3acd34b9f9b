#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QStringList>

#include "base/stop_token.h"
#include "channels/delete/delete_run.h"
#include "file_manager/cut_paste.h"
#include "file_manager/permanent_delete.h"
#include "pages/file_manager/dialogs/permanent_delete_dialog.h"
#include "pages/file_manager/page_data.h"
#include "pages/shared/telegram_delete_worker.h"

namespace qv::ui {
class Prompter;
} // namespace qv::ui

namespace qv::pages::file_manager {

/// What the two delete entries of the page's menu need of the window.
struct DeleteFlowServices
{
    IndexSource index;
    std::shared_ptr<WorkerPool> pool;
    ui::CurrentAccountSource current_account;
    ui::Prompter* prompter = nullptr;           // none: Qt's own boxes
    std::function<QWidget*()> parent;           // the page, when it is there
    std::function<void()> refresh;              // rebuilds the page's tree and reloads its folder
    std::function<void(const QString&)> status; // the page's status line
};

/// The selection tuples of the menu as backend items (empty ones dropped).
[[nodiscard]] std::vector<qv::file_manager::CutItem> delete_items_of(const std::vector<QStringList>& tuples);
/// "<n> elemento/i selezionato/i".
[[nodiscard]] QString selection_count_label(std::size_t count);

/// "Cancella dal database" and "Elimina definitivamente": each asks first, runs its index work on the
/// pool and its Telegram deletes on the account's loop, and reports in a box. One permanent delete at a time.
class DeleteFlows final : public QObject
{
    Q_OBJECT

public:
    explicit DeleteFlows(DeleteFlowServices services, QObject* parent = nullptr);
    ~DeleteFlows() override;

    void delete_from_database(const std::vector<QStringList>& tuples);
    void delete_permanently(const std::vector<QStringList>& tuples);

    [[nodiscard]] bool permanent_delete_running() const { return m_stage != Stage::idle; }
    [[nodiscard]] PermanentTelegramDeleteDialog* dialog() const { return m_dialog; }

    /// The menu_flows entries of the page.
    [[nodiscard]] static std::map<std::string, std::function<void(const std::vector<QStringList>&)>>
    menu_flows(const std::shared_ptr<DeleteFlows>& flows);

Q_SIGNALS:
    /// A flow ended (after its box): for tests and the page.
    void flow_finished(const QString& text);

private:
    enum class Stage
    {
        idle,
        preparing,
        deleting,
        finalizing,
    };

    ui::Prompter& prompter() const;
    QWidget* parent_widget() const;
    void show_box(int kind, const QString& title, const QString& text);
    void run_on_pool(std::function<std::function<void()>()> job);
    void on_prepared(qv::file_manager::PermanentDeletePreparation prepared, qv::file_manager::IndexRef index);
    void on_deleted(const channels::DeleteRunResult& result);
    void finalize(std::vector<std::string> folders, std::function<void(qv::file_manager::FolderFinalisation)> then);
    void finish(const QString& text, int kind, const QString& box);

    DeleteFlowServices m_services;
    Stage m_stage = Stage::idle;
    QPointer<PermanentTelegramDeleteDialog> m_dialog;
    QPointer<TelegramDeleteWorker> m_worker;
    StopSource m_stop;
    qv::file_manager::PermanentDeletePreparation m_prepared;
    qv::file_manager::IndexRef m_index;
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
};

} // namespace qv::pages::file_manager
