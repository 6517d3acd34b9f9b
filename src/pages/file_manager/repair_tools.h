#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "file_manager/deletes.h"
#include "file_manager/duplicates.h"
#include "file_manager/integrity.h"
#include "file_manager/navigation.h"
#include "pages/file_manager/page_data.h"
#include "pages/file_manager/status_texts.h"

class QProgressDialog;

namespace qv::ui {
class GuiRelay;
class Prompter;
} // namespace qv::ui

// The File Manager page's repair tools of its tools menu: "Elimina duplicati", "Integrità multipart" and
// "Cancella cartelle vuote". Each scans the folder shown on the page's pool, lets the user choose in its
// dialog, repairs on the pool, offers a JSON report, then recounts the folders and reloads the page.
// Thread: the GUI thread.
namespace qv::pages::file_manager {

class DuplicateDeleteWorker;
class DuplicateScanWorker;
class EmptyFolderDeleteWorker;
class EmptyFolderScanWorker;
class FileManagerTab;
class MultipartIntegrityCleanupWorker;
class MultipartIntegrityWorker;
struct DuplicateDeleteResult;
struct DuplicateScanMeta;

/// ".json" added unless the name ends with it (any case).
[[nodiscard]] QString json_report_path(const QString& chosen);
/// The report as UTF-8 JSON, indent 2, written whole (atomically). Blocks on the disk.
[[nodiscard]] Result<void> write_json_report(const std::filesystem::path& path, const nlohmann::ordered_json& report);

class RepairTools final : public QObject
{
    Q_OBJECT

public:
    RepairTools(FileManagerTab& page, const PageServices& services, const PageTexts& texts);
    ~RepairTools() override;

    /// "Elimina duplicati": one scan at a time.
    void delete_duplicates();
    /// "Integrità multipart": one check at a time; the page stays usable meanwhile.
    void check_multipart_integrity();
    /// "Cancella cartelle vuote": one scan at a time.
    void delete_empty_folders();

    /// Asks where to save `report`, writes it on the pool, says how that went, then runs `then` (at once
    /// when the user declines).
    void offer_json_report(const nlohmann::ordered_json& report,
                           const QString& suggested_name,
                           std::function<void()> then = {});

    [[nodiscard]] bool running() const;
    /// The page closes: results that arrive later change nothing.
    void stop();

private:
    [[nodiscard]] bool alive() const;
    [[nodiscard]] ui::Prompter& prompter() const;
    [[nodiscard]] std::string current_folder() const;
    [[nodiscard]] qv::file_manager::Translations path_translations() const;
    /// The counters recounted around the folder shown, then the tree and the folder read again.
    void recount_and_reload();

    void on_dup_scan_progress(int percent, const QString& message);
    void on_dup_scan_finished(const std::vector<qv::file_manager::DuplicateEntry>& entries,
                              const DuplicateScanMeta& meta);
    void show_duplicates_selector(const std::vector<qv::file_manager::DuplicateEntry>& entries,
                                  const DuplicateScanMeta& meta);
    void on_dup_delete_progress(qint64 done, qint64 total, const QString& message, qint64 entries);
    void on_dup_delete_finished(const DuplicateDeleteResult& result,
                                const std::shared_ptr<const nlohmann::ordered_json>& shown,
                                const std::shared_ptr<const nlohmann::ordered_json>& selected);

    void on_integrity_finished(const qv::file_manager::IntegrityReport& report, bool ok, const QString& error);
    void show_integrity_dialog(const qv::file_manager::IntegrityReport& report);

    void on_empty_scan_finished(const std::vector<qv::file_manager::EmptyFolder>& folders,
                                const QString& error,
                                const QString& path);
    void on_empty_delete_finished(const qv::file_manager::EmptyFoldersDeletion& result, const QString& error);

    FileManagerTab& m_page;
    const PageServices m_services;
    const PageTexts m_texts;
    const std::shared_ptr<ui::GuiRelay> m_relay;
    bool m_closing = false;

    QPointer<DuplicateScanWorker> m_dup_worker;
    QProgressDialog* m_dup_progress = nullptr;
    QPointer<DuplicateDeleteWorker> m_dup_delete_worker;
    QProgressDialog* m_dup_delete_progress = nullptr;
    QPointer<MultipartIntegrityWorker> m_integrity_worker;
    QProgressDialog* m_integrity_progress = nullptr;
    QPointer<MultipartIntegrityCleanupWorker> m_cleanup_worker;
    QProgressDialog* m_cleanup_progress = nullptr;
    QPointer<EmptyFolderScanWorker> m_empty_scan_worker;
    QPointer<EmptyFolderDeleteWorker> m_empty_delete_worker;
    QProgressDialog* m_empty_progress = nullptr;
    int m_reports_pending = 0;
};

} // namespace qv::pages::file_manager
