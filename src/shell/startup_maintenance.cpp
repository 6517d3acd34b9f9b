#include "shell/startup_maintenance.h"

#include <algorithm>
#include <system_error>

#include <fmt/ranges.h>

#include "base/env.h"
#include "shell/startup_log.h"
#include "storage/index/folder_tree.h"
#include "storage/index/index_db.h"
#include "storage/index/performance_migration.h"
#include "storage/sqlite/connection.h"

namespace qv::shell {

namespace {

namespace fs = std::filesystem;
namespace sqlite = storage::sqlite;

constexpr double kProbeLockWaitSeconds = 5.0;
constexpr double kVersionLockWaitSeconds = 10.0;
constexpr double kMigrationLockWaitSeconds = 30.0;

bool file_exists(const fs::path& path)
{
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

/// An existing file opened without creating one; errors as exceptions for the probes' one catch.
std::unique_ptr<sqlite::Database> open_existing(const fs::path& db_path, double lock_wait)
{
    sqlite::OpenOptions options;
    options.create = false;
    options.lock_wait_seconds = lock_wait;
    auto db = sqlite::open(db_path, options);
    if (!db)
        throw std::runtime_error(db.error().message);
    return std::move(db).value();
}

bool has_object(sqlite::Database& db, std::string_view type, std::string_view name)
{
    SQLite::Statement query(db, "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ? LIMIT 1");
    query.bind(1, std::string(type));
    query.bind(2, std::string(name));
    return query.executeStep();
}

} // namespace

bool db_has_core_tables(const fs::path& db_path)
{
    if (!file_exists(db_path))
        return false;
    try {
        auto db = open_existing(db_path, kProbeLockWaitSeconds);
        return has_object(*db, "table", "files") && has_object(*db, "table", "folders");
    } catch (const std::exception& e) {
        startup_logger()->warn("Controllo tabelle core fallito: {}", e.what());
        return false;
    }
}

std::vector<std::string> required_filemanager_indexes(bool has_date, bool has_ext, bool has_peso)
{
    std::vector<std::string> names = {"idx_folders_parent_status_name_id",
                                      "idx_files_parent_name_mid_chid"};
    if (has_date)
        names.emplace_back("idx_files_parent_date_mid_chid");
    if (has_ext)
        names.emplace_back("idx_files_parent_extkey_mid_chid");
    if (has_peso)
        names.emplace_back("idx_files_parent_peso_mid_chid");
    return names;
}

bool db_has_filemanager_indexes(const fs::path& db_path)
{
    if (!file_exists(db_path))
        return false;
    try {
        auto db = open_existing(db_path, kProbeLockWaitSeconds);
        const auto required = required_filemanager_indexes(sqlite::has_column(*db, "files", "date"),
                                                           sqlite::has_column(*db, "files", "ext"),
                                                           sqlite::has_column(*db, "files", "peso"));
        return std::all_of(required.begin(), required.end(), [&](const std::string& name) {
            return has_object(*db, "index", name);
        });
    } catch (const std::exception& e) {
        startup_logger()->warn("Controllo indici FileManager fallito: {}", e.what());
        return false;
    }
}

double db_size_mb(const fs::path& db_path)
{
    std::error_code ec;
    const auto bytes = fs::file_size(db_path, ec);
    if (ec)
        return 0.0;
    return static_cast<double>(bytes) / 1048576.0;
}

StartOutcome run_startup_maintenance(const MaintenanceServices& services,
                                     const std::function<void(int, const std::string&)>& progress)
{
    const auto log = startup_logger();
    const PerfTime started = perf_now();
    const fs::path& db_path = services.db_path;
    try {
        progress(8, "Verifica database...");
        int current_version = 0;
        {
            sqlite::OpenOptions options;
            options.lock_wait_seconds = kVersionLockWaitSeconds;
            auto db = sqlite::open(db_path, options);
            if (!db)
                throw std::runtime_error(db.error().message);
            current_version = storage::index::get_user_version(*db.value());
        }
        const int target_version = storage::index::target_user_version();
        // Both facts are taken once: they decide every later step.
        const bool current = db_has_core_tables(db_path) && current_version >= target_version;

        if (current) {
            log->info("create_tables/background saltato: DB gia' aggiornato (user_version={}, target={})",
                      current_version,
                      target_version);
        } else {
            if (auto created = storage::index::create_tables(db_path); !created)
                throw std::runtime_error(created.error().message);
            log->info("create_tables/background in {:.1f} ms", ms_since(started));
        }

        // A parent cycle left by an older build hides its folders from every listing: each is hung below
        // the root again, with its counters recounted.
        if (const auto repaired = storage::index::repair_parent_cycles(db_path); !repaired)
            log->warn("Controllo albero cartelle non completato: {}", repaired.error().message);
        else if (!repaired->reattached.empty())
            log->warn(
                "Albero cartelle: {} cicli riagganciati alla radice (cartelle {}), contatori ricalcolati",
                repaired->reattached.size(),
                fmt::join(repaired->reattached, ", "));

        progress(35, "Ottimizzazione schema e indici...");
        if (current) {
            log->info("apply_performance_migrations/background saltato: schema corrente");
        } else {
            const PerfTime step = perf_now();
            sqlite::OpenOptions options;
            options.wal = true;
            options.synchronous = "NORMAL";
            options.foreign_keys = true;
            options.lock_wait_seconds = kMigrationLockWaitSeconds;
            auto db = sqlite::open(db_path, options);
            if (!db)
                throw std::runtime_error(db.error().message);
            if (auto migrated = storage::index::apply_performance_migrations(*db.value()); !migrated)
                throw std::runtime_error(migrated.error().message);
            log->info("apply_performance_migrations/background in {:.1f} ms", ms_since(step));
        }

        progress(52, "Preparazione Upload...");
        {
            const PerfTime step = perf_now();
            if (auto upload = services.transfers->ensure_upload_schema(db_path); upload)
                log->info("Upload schema/background pronto in {:.1f} ms", ms_since(step));
            else if (is_module_unavailable(upload.error()))
                log->info("Upload schema/background saltato: {}", upload.error().message);
            else
                throw std::runtime_error(upload.error().message);
        }

        progress(65, "Preparazione FileManager...");
        const bool forced = env_bool("QUIVERLY_STARTUP_ENSURE_INDEXES", false);
        if (forced || !current || !db_has_filemanager_indexes(db_path)) {
            const PerfTime step = perf_now();
            if (auto indexes = services.listing_indexes->ensure_search_indexes(db_path); indexes)
                log->info("FileManager indexes/background in {:.1f} ms", ms_since(step));
            else if (is_module_unavailable(indexes.error()))
                log->info("FileManager indexes/background saltato: {}", indexes.error().message);
            else
                log->warn("Indici FileManager non completati: {}", indexes.error().message);
        } else {
            log->info("FileManager indexes/background saltato: indici presenti, DB {:.1f} MB",
                      db_size_mb(db_path));
        }

        progress(100, "Applicazione pronta");
        log->info("startup maintenance totale {:.1f} ms", ms_since(started));
        return {true, ""};
    } catch (const std::exception& e) {
        log->error("startup maintenance failed: {}", e.what());
        return {false, e.what()};
    }
}

StartupMaintenanceWorker::StartupMaintenanceWorker(MaintenanceServices services, QObject* parent)
    : QThread(parent)
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("StartupMaintenanceWorker"));
}

void StartupMaintenanceWorker::run()
{
    const StartOutcome outcome =
        run_startup_maintenance(m_services, [this](int percent, const std::string& text) {
            Q_EMIT progress(percent, QString::fromStdString(text));
        });
    Q_EMIT finished_result(outcome.ok, QString::fromStdString(outcome.message));
}

} // namespace qv::shell
