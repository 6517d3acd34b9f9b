// Tables of the media database that serve other subsystems: the library bots and their links, the audit
// of library synchronisations, the missing-episode finder's reports and the skip-intro radar's stores.

#include "storage/media/media_schema.h"

namespace qv::storage::media {

namespace {

// ---- library bots (creation script, again in step 4) ----

constexpr const char* kLibraryBots = R"(CREATE TABLE IF NOT EXISTS media_library_bots (
    bot_key TEXT PRIMARY KEY,
    token_id TEXT,
    token_hint TEXT,
    label TEXT,
    username TEXT,
    configured INTEGER NOT NULL DEFAULT 1,
    enabled INTEGER NOT NULL DEFAULT 1,
    last_status TEXT NOT NULL DEFAULT 'unknown',
    last_error TEXT,
    last_checked_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

// One row per library and bot pair. Where the connection enforces foreign keys, deleting either
// the library or the bot deletes the link too. A new link starts enabled, but with an unknown
// channel status and all four can_ flags at 0 until something records otherwise.
constexpr const char* kLibraryBotLinks = R"(CREATE TABLE IF NOT EXISTS media_library_bot_links (
    library_id INTEGER NOT NULL REFERENCES media_libraries(id) ON DELETE CASCADE,
    bot_key TEXT NOT NULL REFERENCES media_library_bots(bot_key) ON DELETE CASCADE,
    priority INTEGER NOT NULL DEFAULT 100,
    is_primary INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    channel_status TEXT NOT NULL DEFAULT 'unknown',
    channel_error TEXT,
    can_read INTEGER NOT NULL DEFAULT 0,
    can_send INTEGER NOT NULL DEFAULT 0,
    can_edit INTEGER NOT NULL DEFAULT 0,
    can_delete INTEGER NOT NULL DEFAULT 0,
    permissions_json TEXT,
    last_checked_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (library_id, bot_key)
))";

// Both bot tables in one list, for files whose tables are older than these columns. SQLite adds a
// NOT NULL column only with a non-null default, so each NOT NULL entry has one, and existing rows
// then read it. Keep type and default equal to those in the CREATE statements above, or old and
// new files will differ.
constexpr ColumnDef kBotColumns[] = {
    {"media_library_bots", "configured", "INTEGER NOT NULL DEFAULT 1"},
    {"media_library_bots", "enabled", "INTEGER NOT NULL DEFAULT 1"},
    {"media_library_bots", "last_status", "TEXT NOT NULL DEFAULT 'unknown'"},
    {"media_library_bots", "last_error", "TEXT"},
    {"media_library_bots", "last_checked_at", "TEXT"},
    {"media_library_bot_links", "priority", "INTEGER NOT NULL DEFAULT 100"},
    {"media_library_bot_links", "is_primary", "INTEGER NOT NULL DEFAULT 0"},
    {"media_library_bot_links", "enabled", "INTEGER NOT NULL DEFAULT 1"},
    {"media_library_bot_links", "channel_status", "TEXT NOT NULL DEFAULT 'unknown'"},
    {"media_library_bot_links", "channel_error", "TEXT"},
    {"media_library_bot_links", "last_checked_at", "TEXT"},
    {"media_library_bot_links", "can_read", "INTEGER NOT NULL DEFAULT 0"},
    {"media_library_bot_links", "can_send", "INTEGER NOT NULL DEFAULT 0"},
    {"media_library_bot_links", "can_edit", "INTEGER NOT NULL DEFAULT 0"},
    {"media_library_bot_links", "can_delete", "INTEGER NOT NULL DEFAULT 0"},
    {"media_library_bot_links", "permissions_json", "TEXT"},
};

// ---- sync events (creation script, again in the sync-event step) ----

constexpr const char* kSyncEvents = R"(CREATE TABLE IF NOT EXISTS media_sync_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT,
    operation TEXT NOT NULL,
    library_id INTEGER,
    library_name TEXT,
    library_type TEXT,
    root_folder_id TEXT,
    root_path TEXT,
    status TEXT NOT NULL DEFAULT 'completed',
    summary TEXT,
    stats_json TEXT,
    filesystem_files INTEGER NOT NULL DEFAULT 0,
    logical_filesystem_files INTEGER NOT NULL DEFAULT 0,
    added_items INTEGER NOT NULL DEFAULT 0,
    updated_items INTEGER NOT NULL DEFAULT 0,
    moved_items INTEGER NOT NULL DEFAULT 0,
    renamed_items INTEGER NOT NULL DEFAULT 0,
    removed_items INTEGER NOT NULL DEFAULT 0,
    removed_multipart_items INTEGER NOT NULL DEFAULT 0,
    removed_orphan_seasons INTEGER NOT NULL DEFAULT 0,
    removed_orphan_series INTEGER NOT NULL DEFAULT 0,
    missing_metadata INTEGER NOT NULL DEFAULT 0,
    queued_scrape INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
))";

// The creation script's share: the bot tables, then the sync events; the steps take their parts of it.
constexpr TableDef kScriptTables[] = {
    {"media_library_bots", kLibraryBots},
    {"media_library_bot_links", kLibraryBotLinks},
    {"media_sync_events", kSyncEvents},
};

// The order counts: the bot index stands first and the sync-event indexes follow, since the spans
// below cut this array by position.
constexpr IndexDef kScriptIndexes[] = {
    {"idx_media_library_bot_links_bot", "media_library_bot_links", "bot_key, enabled"},
    {"idx_media_sync_events_created", "media_sync_events", "created_at DESC"},
    {"idx_media_sync_events_library", "media_sync_events", "library_id, created_at DESC"},
    {"idx_media_sync_events_run", "media_sync_events", "run_id"},
};

// The first two script tables, bots and links, which step 4 makes again. A bot table added to the
// script must go before media_sync_events, and the 2 here and in the next line must grow with it;
// otherwise the wrong step takes it.
constexpr std::span<const TableDef> kBotTables = std::span(kScriptTables).first(2);
// What is left after the bot tables: media_sync_events alone.
constexpr std::span<const TableDef> kSyncTables = std::span(kScriptTables).subspan(2);
// The single index on the bot links, made again by step 5.
constexpr std::span<const IndexDef> kBotIndexes = std::span(kScriptIndexes).first(1);
// The three sync-event indexes of the script, made again by step 2.
constexpr std::span<const IndexDef> kSyncScriptIndexes = std::span(kScriptIndexes).subspan(1);

// The sync-event step adds them in table order; the rows of an older table read `align` and an empty
// time in the two it gains as NOT NULL.
constexpr ColumnDef kSyncColumns[] = {
    {"media_sync_events", "run_id", "TEXT"},
    {"media_sync_events", "operation", "TEXT NOT NULL DEFAULT 'align'"},
    {"media_sync_events", "library_id", "INTEGER"},
    {"media_sync_events", "library_name", "TEXT"},
    {"media_sync_events", "library_type", "TEXT"},
    {"media_sync_events", "root_folder_id", "TEXT"},
    {"media_sync_events", "root_path", "TEXT"},
    {"media_sync_events", "status", "TEXT NOT NULL DEFAULT 'completed'"},
    {"media_sync_events", "summary", "TEXT"},
    {"media_sync_events", "stats_json", "TEXT"},
    {"media_sync_events", "filesystem_files", "INTEGER NOT NULL DEFAULT 0"},
    {"media_sync_events", "logical_filesystem_files", "INTEGER NOT NULL DEFAULT 0"},
    {"media_sync_events", "added_items", "INTEGER NOT NULL DEFAULT 0"},
    {"media_sync_events", "updated_items", "INTEGER NOT NULL DEFAULT 0"},
    {"media_sync_events", "moved_items", "INTEGER NOT NULL DEFAULT 0"},
    {"media_sync_events", "renamed_items", "INTEGER NOT NULL DEFAULT 0"},
    {"media_sync_events", "removed_items", "INTEGER NOT NULL DEFAULT 0"},
    {"media_sync_events", "removed_multipart_items", "INTEGER NOT NULL DEFAULT 0"},
    {"media_sync_events", "removed_orphan_seasons", "INTEGER NOT NULL DEFAULT 0"},
    {"media_sync_events", "removed_orphan_series", "INTEGER NOT NULL DEFAULT 0"},
    {"media_sync_events", "missing_metadata", "INTEGER NOT NULL DEFAULT 0"},
    {"media_sync_events", "queued_scrape", "INTEGER NOT NULL DEFAULT 0"},
    {"media_sync_events", "created_at", "TEXT NOT NULL DEFAULT ''"},
};

// Not part of the creation script's share: this index comes from step 2 only.
constexpr IndexDef kSyncStepIndexes[] = {
    {"idx_media_sync_events_operation", "media_sync_events", "operation, created_at DESC"},
};

// ---- missing-episode finder (its step only) ----

constexpr const char* kMissingRuns = R"(CREATE TABLE IF NOT EXISTS media_missing_episode_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    library_ids TEXT NOT NULL DEFAULT '[]',
    summary_json TEXT,
    alignment_json TEXT,
    report_path TEXT,
    row_count INTEGER NOT NULL DEFAULT 0
))";

// The findings of one run, deleted with it where foreign keys are enforced. `accounting_key` is
// neither unique here nor declared as a reference, so the same key can come back in run after run
// and may have no row in the accounting table.
constexpr const char* kMissingRows = R"(CREATE TABLE IF NOT EXISTS media_missing_episode_rows (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id INTEGER NOT NULL REFERENCES media_missing_episode_runs(id) ON DELETE CASCADE,
    accounting_key TEXT NOT NULL,
    library_id INTEGER,
    library_name TEXT,
    series_key TEXT,
    series_title TEXT,
    series_year INTEGER,
    series_item_id INTEGER,
    tmdb_id TEXT,
    season_number INTEGER,
    episode_number INTEGER,
    episode_title TEXT,
    air_date TEXT,
    status TEXT NOT NULL DEFAULT 'missing',
    source TEXT,
    poster_source TEXT,
    payload_json TEXT,
    created_at TEXT NOT NULL
))";

// One state per accounting key. It has no reference to a run, so deleting old runs and their rows
// leaves the recorded states in place. The episode's library, series and title are repeated here,
// which keeps an entry readable without any report row.
constexpr const char* kMissingAccounting = R"(CREATE TABLE IF NOT EXISTS media_missing_episode_accounting (
    accounting_key TEXT PRIMARY KEY,
    state TEXT NOT NULL DEFAULT 'added',
    updated_at TEXT NOT NULL,
    library_id INTEGER,
    library_name TEXT,
    series_key TEXT,
    series_title TEXT,
    tmdb_id TEXT,
    season_number INTEGER,
    episode_number INTEGER,
    episode_title TEXT,
    air_date TEXT,
    payload_json TEXT
))";

// Runs stand before the rows that refer to them.
constexpr TableDef kMissingTables[] = {
    {"media_missing_episode_runs", kMissingRuns},
    {"media_missing_episode_rows", kMissingRows},
    {"media_missing_episode_accounting", kMissingAccounting},
};

// SQLite uses an index from its leftmost column on. The index on (library_id, run_id) therefore
// serves a search by library and run, for which the one with `series_key` in the middle could
// narrow by library only. The accounting index gives the entries of one state with the latest
// change first.
constexpr IndexDef kMissingIndexes[] = {
    {"idx_missing_episode_runs_created", "media_missing_episode_runs", "created_at DESC"},
    {"idx_missing_episode_rows_run", "media_missing_episode_rows", "run_id"},
    {"idx_missing_episode_rows_library", "media_missing_episode_rows", "library_id, run_id"},
    {"idx_missing_episode_rows_series", "media_missing_episode_rows", "library_id, series_key, run_id"},
    {"idx_missing_episode_accounting_state", "media_missing_episode_accounting", "state, updated_at DESC"},
};

// ---- skip-intro radar (its step only) ----

constexpr const char* kSkipJobs = R"(CREATE TABLE IF NOT EXISTS skip_intro_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL,
    library_name TEXT,
    series_id INTEGER,
    series_key TEXT NOT NULL DEFAULT '',
    series_title TEXT,
    season_number INTEGER,
    episode_id INTEGER,
    logical_episode_key TEXT NOT NULL DEFAULT '',
    episode_title TEXT,
    episode_number INTEGER,
    media_id INTEGER,
    channel_id TEXT,
    message_id TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    priority INTEGER NOT NULL DEFAULT 100,
    resume_offset REAL NOT NULL DEFAULT 0,
    request_count INTEGER NOT NULL DEFAULT 0,
    bytes_downloaded INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (library_id, logical_episode_key)
))";

// One attempt at a job; a job may have many, and they are deleted with it where foreign keys are
// enforced. Only `job_id` and `started_at` must be supplied: `outcome`, `error` and `finished_at`
// may be null, so a row can be written before the run has ended.
constexpr const char* kSkipRuns = R"(CREATE TABLE IF NOT EXISTS skip_intro_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL REFERENCES skip_intro_jobs(id) ON DELETE CASCADE,
    worker_account_id TEXT,
    channel_id TEXT,
    method TEXT,
    detector_version TEXT,
    request_count INTEGER NOT NULL DEFAULT 0,
    bytes_downloaded INTEGER NOT NULL DEFAULT 0,
    analyzed_seconds REAL NOT NULL DEFAULT 0,
    outcome TEXT,
    error TEXT,
    started_at TEXT NOT NULL,
    finished_at TEXT
))";

// The table sets no uniqueness over series, season and version, so it accepts several templates
// for one season; a writer that wants a single one has to look for it first.
constexpr const char* kSkipTemplates = R"(CREATE TABLE IF NOT EXISTS skip_intro_templates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_id INTEGER,
    series_key TEXT,
    season_number INTEGER,
    feature_uri TEXT,
    feature_hash TEXT,
    intro_start_s REAL,
    intro_end_s REAL,
    confidence REAL,
    version TEXT NOT NULL DEFAULT 'mock-v1',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

// No foreign keys: results stay when jobs or library items are deleted, and their ids may then
// name nothing. `is_primary` defaults to 1 and no constraint limits an episode to one primary row,
// so a writer that adds a newer result must itself clear the flag on the earlier one. The intro
// and skip bounds are separate columns and each may be null.
constexpr const char* kSkipResults = R"(CREATE TABLE IF NOT EXISTS skip_intro_results (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER,
    series_id INTEGER,
    series_key TEXT,
    season_number INTEGER,
    episode_id INTEGER,
    logical_episode_key TEXT,
    media_id INTEGER,
    intro_start_s REAL,
    intro_end_s REAL,
    skip_start_s REAL,
    skip_end_s REAL,
    confidence REAL,
    method TEXT,
    version TEXT,
    evidence_json TEXT,
    status TEXT NOT NULL DEFAULT 'detected',
    is_primary INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))";

// Unlike runs, events outlive their job: where foreign keys are enforced, deleting the job sets
// `job_id` to null and keeps the message. That is why the column must stay nullable.
constexpr const char* kSkipEvents = R"(CREATE TABLE IF NOT EXISTS skip_intro_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER REFERENCES skip_intro_jobs(id) ON DELETE SET NULL,
    library_id INTEGER,
    series_id INTEGER,
    season_number INTEGER,
    episode_id INTEGER,
    level TEXT NOT NULL DEFAULT 'info',
    message TEXT NOT NULL,
    context_json TEXT,
    created_at TEXT NOT NULL
))";

// Jobs stand first, as runs and events refer to them.
constexpr TableDef kSkipTables[] = {
    {"skip_intro_jobs", kSkipJobs},
    {"skip_intro_runs", kSkipRuns},
    {"skip_intro_templates", kSkipTemplates},
    {"skip_intro_results", kSkipResults},
    {"skip_intro_events", kSkipEvents},
};

// In the first index the columns compared for equality come before those that sort. A query for
// library 3 with status 'pending', ordered by priority, series, season and episode, can read its
// rows straight from the index without a sort. Moving `priority` ahead of `status` would lose
// that.
constexpr IndexDef kSkipIndexes[] = {
    {"idx_skip_intro_jobs_library_status",
     "skip_intro_jobs",
     "library_id, status, priority, series_key, season_number, episode_number"},
    {"idx_skip_intro_jobs_channel", "skip_intro_jobs", "channel_id, status"},
    {"idx_skip_intro_runs_job", "skip_intro_runs", "job_id, started_at"},
    {"idx_skip_intro_templates_series", "skip_intro_templates", "series_id, series_key, season_number, version"},
    {"idx_skip_intro_results_episode", "skip_intro_results", "episode_id, media_id, is_primary"},
    {"idx_skip_intro_results_season", "skip_intro_results", "library_id, series_key, season_number, is_primary"},
    {"idx_skip_intro_events_job", "skip_intro_events", "job_id, created_at"},
};

// Several of these are index columns: `series_key` and `episode_number` of the jobs, and
// `library_id`, `series_key` and `season_number` of the results. On a table without them the
// matching index cannot be made until this list has been applied. Rows that gain `series_key` or
// `logical_episode_key` on the jobs table read an empty string there, not null.
constexpr ColumnDef kSkipColumns[] = {
    {"skip_intro_jobs", "library_name", "TEXT"},
    {"skip_intro_jobs", "series_key", "TEXT NOT NULL DEFAULT ''"},
    {"skip_intro_jobs", "series_title", "TEXT"},
    {"skip_intro_jobs", "logical_episode_key", "TEXT NOT NULL DEFAULT ''"},
    {"skip_intro_jobs", "episode_title", "TEXT"},
    {"skip_intro_jobs", "episode_number", "INTEGER"},
    {"skip_intro_jobs", "message_id", "TEXT"},
    {"skip_intro_jobs", "request_count", "INTEGER NOT NULL DEFAULT 0"},
    {"skip_intro_jobs", "bytes_downloaded", "INTEGER NOT NULL DEFAULT 0"},
    {"skip_intro_jobs", "last_error", "TEXT"},
    {"skip_intro_runs", "channel_id", "TEXT"},
    {"skip_intro_results", "library_id", "INTEGER"},
    {"skip_intro_results", "series_key", "TEXT"},
    {"skip_intro_results", "season_number", "INTEGER"},
    {"skip_intro_results", "logical_episode_key", "TEXT"},
};

// Step 2. A file without the table gets it whole from the CREATE statement; an older table is left
// by that statement and brought up by the column list. The indexes come last because ensure_index
// passes over one whose column is still missing.
void sync_event_step(sqlite::Database& db)
{
    create_tables(db, kSyncTables);
    ensure_columns(db, kSyncColumns);
    // The creation script may have passed over these on an older table, for instance the `run_id`
    // index where `run_id` was absent; now the columns are there.
    ensure_indexes(db, kSyncScriptIndexes);
    ensure_indexes(db, kSyncStepIndexes);
}

// Has no column list, so a table that already exists keeps its shape. Each statement acts only
// where something is missing, which lets two migration steps and ensure_missing_episode_schema
// share it.
void missing_episode_step(sqlite::Database& db)
{
    create_tables(db, kMissingTables);
    ensure_indexes(db, kMissingIndexes);
}

// Step 9, with an index pass on each side of the columns. The first makes the indexes whose
// columns are all present, which on new tables is the full set; the second finds those by name and
// adds only the ones the new columns have made possible.
void skip_intro_step(sqlite::Database& db)
{
    create_tables(db, kSkipTables);
    ensure_indexes(db, kSkipIndexes);
    ensure_columns(db, kSkipColumns);
    ensure_indexes(db, kSkipIndexes); // those over columns an older table has only now
}

// Called through SchemaFamily::migrate with one step number at a time. The work for each number
// must stay repeatable, since its tables may already have come from the creation script or an
// earlier step.
void migrate_service(sqlite::Database& db, int step)
{
    switch (step) {
    case 2:
        sync_event_step(db);
        break;
    // Both numbers do the same work: after step 3, step 8 changes nothing unless a table or index
    // has gone missing.
    case 3:
    case 8:
        missing_episode_step(db);
        break;
    case 4:
        // Tables before columns: ALTER TABLE needs a table to alter, and a file may have neither
        // bot table yet.
        create_tables(db, kBotTables);
        ensure_columns(db, kBotColumns);
        break;
    case 5:
        // Runs after step 4 because the index covers `bot_key, enabled`, and an older link table
        // gets `enabled` only in that step.
        ensure_indexes(db, kBotIndexes);
        break;
    case 9:
        skip_intro_step(db);
        break;
    // Steps 1, 6, 7 and 10 hold nothing for this family, so an unlisted number is no error.
    default:
        break;
    }
}

} // namespace

// Lets code outside the migration make the finder's tables and indexes through the same step.
// Calling it again on a complete file adds nothing.
void ensure_missing_episode_schema(sqlite::Database& db)
{
    missing_episode_step(db);
}

// The script's share holds only the bot and sync-event tables. The finder's and the radar's are
// reached through the migrate function, or for the finder through ensure_missing_episode_schema.
const SchemaFamily& service_schema_family()
{
    // Filled by position, so the order must follow the fields of SchemaFamily; the empty braces
    // are `removal_indexes`. The spans point at constants of this file, which live as long as the
    // program.
    static const SchemaFamily family{"service", kScriptTables, kScriptIndexes, {}, migrate_service};
    return family;
}

} // namespace qv::storage::media
