#include "storage/index/index_db.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "storage/index/base_schema.h"
#include "storage/index/caption_sync_schema.h"
#include "storage/index/index_names.h"
#include "storage/index/index_statistics.h"
#include "storage/index/performance_migration.h"
#include "storage/index/retired_indexes.h"
#include "storage/index/schema_upgrade_backup.h"
#include "storage/index/search_fts.h"
#include "storage/index/write_scope.h"
#include "storage/settings/settings_file_cache.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/busy_policy.h"
#include "storage/sqlite/probe.h"

namespace qv::storage::index {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kSettingsCacheAge{2000};
constexpr double kMinLockWaitSeconds = 30.0;
constexpr double kDefaultCheckMaxMb = 256.0;
constexpr double kBytesPerMb = 1048576.0;

auto logger()
{
    return log::get("db");
}

double check_max_mb()
{
    const auto value = env_text("QUIVERLY_DB_STARTUP_CHECK_MAX_MB");
    if (!value) {
        return kDefaultCheckMaxMb;
    }
    return parse_double_text(*value).value_or(kDefaultCheckMaxMb);
}

settings::SettingsFileCache<fs::path>& db_name_cache()
{
    static settings::SettingsFileCache<fs::path> cache(kSettingsCacheAge);
    return cache;
}

/// The first name read in this process (DB_NAME's constant).
struct NameAtLoad
{
    std::mutex mutex;
    std::optional<fs::path> value;
};

NameAtLoad& name_at_load()
{
    static NameAtLoad first;
    return first;
}

fs::path read_db_name_setting(settings::SettingsStore& store)
{
    nlohmann::json config;
    try {
        config = store.get_config();
    } catch (const std::exception& e) {
        logger()->error("Errore get_config(): {}", e.what());
    }
    if (config.is_object()) {
        const auto it = config.find("DB_NAME");
        if (it != config.end() && it->is_string() && !it->get<std::string>().empty()) {
            return fs::path(it->get<std::string>());
        }
    }
    return fs::path(kDefaultDbName);
}

Error access_error(const fs::path& db_path, std::string_view error)
{
    return Error{ErrorCode::unavailable,
                 fmt::format("Database non accessibile: {} ({})", db_path.string(), error)};
}

void throw_if_error(const Result<void>& result)
{
    if (!result.ok()) {
        throw sqlite::TransactionAbort(result.error());
    }
}

sqlite::DbCheck choose_check(bool full, std::uintmax_t size)
{
    if (full || env_bool("QUIVERLY_FULL_DB_CHECK", false)) {
        return sqlite::DbCheck::integrity_check;
    }
    if (env_bool("QUIVERLY_STARTUP_QUICK_DB_CHECK", false) ||
        static_cast<double>(size) <= check_max_mb() * kBytesPerMb) {
        return sqlite::DbCheck::quick_check;
    }
    return sqlite::DbCheck::metadata;
}

void apply_creation_settings(sqlite::Database& db)
{
    try {
        db.exec("PRAGMA journal_mode=WAL");
        db.exec("PRAGMA synchronous=FULL");
        db.exec("PRAGMA temp_store=MEMORY");
        db.exec("PRAGMA cache_size=10000");
        db.exec("PRAGMA wal_autocheckpoint=500");
    } catch (const std::exception& e) {
        logger()->warn("PRAGMA performance non applicati: {}", e.what());
    }
}

void set_user_version(sqlite::Database& db)
{
    try {
        db.exec(fmt::format("PRAGMA user_version = {}", kTargetUserVersion));
    } catch (const std::exception& e) {
        logger()->warn("Impossibile impostare user_version: {}", e.what());
    }
}

void create_base_schema(sqlite::Database& db)
{
    throw_if_error(write_scope(
        db,
        "create_tables",
        [](sqlite::Database& conn) {
            create_base_tables(conn);
            add_missing_base_columns(conn);
            insert_root_folder(conn);
            create_base_indexes(conn);
        },
        sqlite::RetryPolicy{}));
}

// A file already at the target version with its counters in place: complete missing base columns (after a
// copy).
void complete_current_schema(sqlite::Database& db, const fs::path& db_path)
{
    const auto missing = missing_base_columns(db);
    if (!missing.empty()) {
        const auto copy = backup_database_before_schema_upgrade(db_path, "base-schema-columns", &db);
        if (!copy.ok()) {
            throw sqlite::TransactionAbort(copy.error());
        }
        add_missing_base_columns(db);
        std::string list;
        for (const auto& column : missing) {
            list += list.empty() ? column : ", " + column;
        }
        logger()->info("Schema base completato su DB gia' aggiornato: {}", list);
    }
    ensure_hot_path_indexes(db);
    ensure_caption_sync_schema(db);
}

// Creation or upgrade. The version is written last and only after the counter migration succeeded, so an
// interrupted or failed run is redone by the next one.
void run_creation(sqlite::Database& db)
{
    const auto indexes_before = index_names(db);
    apply_creation_settings(db);
    create_base_schema(db);
    const auto migrated = apply_performance_migrations(db);
    if (!migrated.ok()) {
        logger()->error("Errore migrazione performance DB: {}", migrated.error().message);
    }
    ensure_hot_path_indexes(db);
    ensure_caption_sync_schema(db);
    // Each repeats another index or carries `status`, and cost one more b-tree write per row a trash or a
    // restore moves: version 203 no longer keeps them, nor a name index whose rows mirror status and parent
    // (built again, in the current layout, by the next search).
    std::vector<std::string> retired;
    bool names_dropped = false;
    throw_if_error(write_scope(
        db,
        "retire_indexes",
        [&](sqlite::Database& conn) {
            retired = drop_retired_indexes(conn);
            names_dropped = drop_outdated_search_fts(conn);
        },
        sqlite::RetryPolicy{}));
    if (names_dropped)
        logger()->info("Indice dei nomi nel formato precedente rimosso: la prossima ricerca lo ricostruisce");
    if (!retired.empty()) {
        std::string list;
        for (const auto& name : retired)
            list += (list.empty() ? "" : ", ") + name;
        logger()->info("Indici ripetuti rimossi: {}", list);
    }
    if (migrated.ok()) {
        set_user_version(db);
    }
    // After the version: the statistics are the planner's, never part of the schema the version names.
    (void)analyze_added_indexes(db, indexes_before);
}

Result<void> create_tables_validated(const fs::path& db_path, bool may_quarantine)
{
    QV_TRY(auto db, open_index_connection(db_path));
    try {
        if (!schema_upgrade_needed(*db)) {
            complete_current_schema(*db, db_path);
            return ok_result();
        }
        const auto copy = backup_database_before_schema_upgrade(db_path, "create_tables", db.get());
        if (!copy.ok()) {
            return copy.error(); // no schema change without a copy
        }
        run_creation(*db);
        return ok_result();
    } catch (const std::exception& e) {
        const std::string text = e.what();
        try {
            if (in_transaction(*db)) {
                db->exec("ROLLBACK");
            }
        } catch (...) {
            // nothing left to roll back
        }
        switch (sqlite::classify(e)) {
        case sqlite::FailureKind::busy:
        case sqlite::FailureKind::access:
            return access_error(db_path, text);
        case sqlite::FailureKind::damaged:
            if (may_quarantine) {
                db.reset();
                QV_TRY_VOID(quarantine_current_database(db_path, text));
                return create_tables_validated(db_path, false);
            }
            break;
        case sqlite::FailureKind::other:
            break;
        }
        logger()->error("Errore create_tables(): {}", text);
        return Error{ErrorCode::database, text};
    }
}

} // namespace

fs::path get_db_name()
{
    auto& store = settings::settings_store();
    auto value =
        db_name_cache().get(store.paths().config_file, [&store] { return read_db_name_setting(store); });
    auto& first = name_at_load();
    std::lock_guard lock(first.mutex);
    if (!first.value) {
        first.value = value;
    }
    return value;
}

fs::path DB_NAME()
{
    {
        auto& first = name_at_load();
        std::lock_guard lock(first.mutex);
        if (first.value) {
            return *first.value;
        }
    }
    return get_db_name();
}

Result<std::unique_ptr<sqlite::Database>> open_index_connection(const fs::path& db_path,
                                                                std::optional<double> lock_wait_seconds)
{
    sqlite::OpenOptions options;
    options.foreign_keys = true;
    options.lock_wait_seconds =
        lock_wait_seconds.value_or(std::max(kMinLockWaitSeconds, sqlite::default_busy_timeout_ms() / 1000.0));
    return sqlite::open(db_path, options);
}

int get_user_version(sqlite::Database& db)
{
    try {
        return db.execAndGet("PRAGMA user_version").getInt();
    } catch (const std::exception&) {
        return 0;
    }
}

bool schema_upgrade_needed(sqlite::Database& db)
{
    if (get_user_version(db) < target_user_version()) {
        return true;
    }
    try {
        if (!sqlite::has_table(db, table::kFiles) || !sqlite::has_table(db, table::kFolders)) {
            return true;
        }
    } catch (const std::exception&) {
        return true;
    }
    return counters_layout_behind(db);
}

Result<fs::path> quarantine_current_database(const fs::path& db_path, std::string_view reason)
{
    const fs::path folder = db_path.parent_path() / "backups" / "malformed-db";
    auto moved = sqlite::quarantine(db_path, folder);
    if (!moved.ok()) {
        logger()->error("Impossibile mettere in quarantena {}: {}", db_path.string(), moved.error().message);
        return Error(moved.error().code,
                     "Impossibile mettere in quarantena " + db_path.string() + ": " + moved.error().message);
    }
    logger()->error(
        "Database corrotto messo in quarantena. Motivo: {}. File: {}", reason, moved.value().string());
    return moved;
}

Result<bool> validate_database(const fs::path& db_path, const ValidationOptions& options)
{
    std::error_code ec;
    const auto status = fs::status(db_path, ec);
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(status))) {
        return true;
    }
    const auto size = ec ? 0 : fs::file_size(db_path, ec);
    if (ec) {
        // Not being able to look at the file says nothing about its bytes.
        return access_error(db_path, ec.message());
    }
    if (size == 0) {
        QV_TRY_VOID(quarantine_current_database(db_path, "database vuoto"));
        return false;
    }
    // Without write access SQLite cannot roll a journal into the file or fold its -wal in before the
    // file is judged. No immutable reading here: other connections may be writing.
    sqlite::ProbeOptions probe_options;
    probe_options.check = choose_check(options.full_check, size);
    probe_options.lock_wait_seconds = options.lock_wait_seconds;
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = sqlite::probe_without_writing(db_path, probe_options);
    const std::string check = sqlite::check_name(probe_options.check);
    if (outcome.ok || outcome.check_failed) {
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
        logger()->info("Validazione database {} completata in {:.1f} ms ({:.1f} MB)",
                       check,
                       elapsed.count(),
                       static_cast<double>(size) / kBytesPerMb);
    }
    if (outcome.ok) {
        return true;
    }
    if (outcome.hot_journal) {
        // The next writing open lets SQLite roll the journal back: keep what is there first.
        const auto copy = sqlite::copy_set_before_recovery(
            db_path, db_path.parent_path() / "backups", std::chrono::system_clock::now());
        if (!copy.ok()) {
            return access_error(db_path, copy.error().message);
        }
        logger()->warn("Journal da ripristinare: copia di sicurezza in {}", copy.value().string());
        return true;
    }
    if (outcome.kind != sqlite::FailureKind::damaged) {
        return access_error(db_path, outcome.reason);
    }
    QV_TRY_VOID(quarantine_current_database(db_path,
                                            outcome.check_failed && text::trim_ascii(outcome.reason).empty()
                                                ? check + " fallito"
                                                : outcome.reason));
    return false;
}

Result<void> create_tables(const fs::path& db_path, const ValidationOptions& options)
{
    QV_TRY_VOID(validate_database(db_path, options));
    return create_tables_validated(db_path, true);
}

Result<void> create_tables()
{
    return create_tables(get_db_name());
}

} // namespace qv::storage::index
