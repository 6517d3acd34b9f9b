#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include "base/result.h"
#include "identities/channel_cache_db.h"
#include "shell/header_ports.h"

class QCheckBox;

namespace qv::ui {
class Prompter;
class WorkerHolder;
} // namespace qv::ui

namespace qv::shell {

class AdminChannelsWorker;
class ChannelControls;
class MainWindow;
class MainWindowHeader;

/// Where the channel cache lives; null: the process's cache_channels.db.
using ChannelCacheSource = std::function<identities::ChannelCacheDb*()>;

/// The administered channels as check boxes, two per row; "Salva" stores the ticked ones as the header's
/// channel list. Thread: the GUI thread.
class AdminChannelsDialog final : public QDialog
{
    Q_OBJECT

public:
    /// `save` stores the ticked pairs and reports its failure itself; false keeps the dialog open.
    using Save = std::function<bool(const std::vector<identities::ChannelEntry>&)>;

    AdminChannelsDialog(QWidget* parent,
                        const std::vector<identities::ChannelEntry>& channels,
                        const std::vector<std::int64_t>& listed_ids,
                        Save save);

    [[nodiscard]] std::vector<identities::ChannelEntry> selection() const;

    [[nodiscard]] const std::vector<QCheckBox*>& boxes() const { return m_boxes; }

private:
    void fit_size();

    std::vector<QCheckBox*> m_boxes;
    Save m_save;
};

/// The header's tools beside the channel combo: "Admin Canali", "Rubriche", "Note" and "Importa file
/// smartphone" (the import's coordinator of the connected account and its page in the page stack).
/// Thread: the GUI thread.
/// Owns: the admin channels worker (the last one started), the coordinator and the page.
class HeaderTools final : public QObject
{
    Q_OBJECT

public:
    HeaderTools(MainWindow& window,
                MainWindowHeader& header,
                ui::Prompter& prompter,
                ChannelControls& channels,
                std::shared_ptr<SmartphonePort> smartphone,
                ChannelCacheSource channel_cache);
    ~HeaderTools() override;

    void show_admin_channels_dialog();
    void show_telegram_address_book_dialog();
    void show_notes_dialog();
    void show_smartphone_import_dialog();

    /// The coordinator of the current account; null value without a client and loop, an error when it
    /// cannot be made.
    [[nodiscard]] Result<SmartphoneImportCoordinator*> ensure_smartphone_import_coordinator();
    /// Removes the page (indexes above it move down) and shuts the coordinator down. Safe to repeat.
    void shutdown_smartphone_import();
    void on_smartphone_import_busy_changed(bool busy);
    void on_smartphone_import_completed(const nlohmann::json& summary);
    void navigate_from_smartphone_backup(const QString& route);

    [[nodiscard]] bool smartphone_import_busy() const;

    [[nodiscard]] SmartphoneImportCoordinator* coordinator() const { return m_coordinator.data(); }

    [[nodiscard]] SmartphoneImportPage* smartphone_page() const { return m_page; }

    [[nodiscard]] AdminChannelsWorker* admin_worker() const;

    /// The last admin channels dialog while it is open.
    [[nodiscard]] AdminChannelsDialog* admin_dialog() const { return m_admin_dialog.data(); }

private:
    void on_admin_failed(const QString& error);
    void on_admin_finished(const QVariantList& channels, qint64 own_user_id);
    [[nodiscard]] Result<void> save_admin_selection(const std::vector<identities::ChannelEntry>& selection,
                                                    std::int64_t own_user_id);

    MainWindow& m_window;
    MainWindowHeader& m_header;
    ui::Prompter& m_prompter;
    ChannelControls& m_channels;
    std::shared_ptr<SmartphonePort> m_smartphone;
    ChannelCacheSource m_channel_cache;
    const std::unique_ptr<ui::WorkerHolder> m_admin_worker;
    QPointer<QDialog> m_wait_dialog;
    QPointer<AdminChannelsDialog> m_admin_dialog;
    QPointer<SmartphoneImportCoordinator> m_coordinator;
    SmartphoneImportPage* m_page = nullptr;
    QPointer<QWidget> m_page_widget;
};

} // namespace qv::shell
