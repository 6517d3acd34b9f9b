#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QThread>

#include "shell/ports.h"

/// The deferred check of the index database: schema version, parent cycles of the folder tree, counter
/// migration, upload tables and the File Manager's listing indexes, each skipped when cheap probes show it
/// is not needed.
namespace qv::shell {

/// True when the file exists and holds both tables `files` and `folders` (warning and false on any error).
[[nodiscard]] bool db_has_core_tables(const std::filesystem::path& db_path);

/// The listing indexes the File Manager needs for the given columns of `files`.
[[nodiscard]] std::vector<std::string>
required_filemanager_indexes(bool has_date, bool has_ext, bool has_peso);

/// True when the file exists and every required listing index is present (warning and false on any error).
[[nodiscard]] bool db_has_filemanager_indexes(const std::filesystem::path& db_path);

/// The file's size in MiB; 0 when it is missing or unreadable.
[[nodiscard]] double db_size_mb(const std::filesystem::path& db_path);

struct MaintenanceServices
{
    std::filesystem::path db_path;
    std::shared_ptr<TransfersPort> transfers;
    std::shared_ptr<ListingIndexesPort> listing_indexes;
};

/// One whole run: progress 8, 35, 52, 65, 100 with their messages, each step logged on the start-up
/// channel. A failing index step is only a warning; any other failure ends the run there with ok false.
/// A step whose owner is not in this build (a null port) is skipped with an info line.
/// Thread: any but the GUI thread (it opens SQLite connections and may wait on a locked database).
[[nodiscard]] StartOutcome
run_startup_maintenance(const MaintenanceServices& services,
                        const std::function<void(int, const std::string&)>& progress);

/// The run on a thread of its own; its two signals reach the GUI thread queued.
class StartupMaintenanceWorker final : public QThread
{
    Q_OBJECT

public:
    explicit StartupMaintenanceWorker(MaintenanceServices services, QObject* parent = nullptr);

Q_SIGNALS:
    void progress(int percent, const QString& message);
    void finished_result(bool ok, const QString& message);

protected:
    void run() override;

private:
    MaintenanceServices m_services;
};

} // namespace qv::shell
