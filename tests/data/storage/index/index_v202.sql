-- database.db as version 202 made it (schema, search index v1, counter triggers), with a few rows.
-- Loaded statement by statement; the triggers fill the search index and the direct counters.
CREATE TABLE files (
    message_id TEXT,
    channel_id TEXT,
    peso REAL,
    file_id TEXT,
    file_name TEXT,
    original_filename TEXT,
    date TEXT,
    caption TEXT,
    parent_id TEXT,
    type TEXT,
    ext TEXT,
    additional_info TEXT,
    status TEXT DEFAULT 'active', "size_bytes" INTEGER NOT NULL DEFAULT 0, "save_on_db" INTEGER NOT NULL DEFAULT 0, "saved_local_path" TEXT, "saved_blob" BLOB, "saved_mime" TEXT, "saved_filename" TEXT, "saved_size" INTEGER NOT NULL DEFAULT 0, "saved_at" TEXT,
    PRIMARY KEY (channel_id, message_id)
);
CREATE TABLE folders (
    id TEXT PRIMARY KEY,
    name TEXT,
    path TEXT,
    parent_folders TEXT,
    type TEXT,
    status TEXT DEFAULT 'active', "files_active_count" INTEGER NOT NULL DEFAULT 0, "files_active_bytes" INTEGER NOT NULL DEFAULT 0, "child_folders_active_count" INTEGER NOT NULL DEFAULT 0, "subtree_files_active_count" INTEGER NOT NULL DEFAULT 0, "subtree_files_active_bytes" INTEGER NOT NULL DEFAULT 0, "subtree_folders_active_count" INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (parent_folders) REFERENCES folders(id) ON DELETE CASCADE
);
CREATE TABLE telegram_sessions (
    phone TEXT PRIMARY KEY,
    api_id TEXT,
    api_hash TEXT
);
CREATE TABLE sessions (
    dc_id INTEGER PRIMARY KEY,
    server_address TEXT,
    port INTEGER,
    auth_key BLOB,
    takeout_id INTEGER
);
CREATE INDEX idx_folders_parent_status ON folders(parent_folders, status);
CREATE INDEX idx_folders_parent_status_name ON folders(parent_folders, status, name);
CREATE INDEX idx_files_parent_status_messageid ON files(parent_id, status, message_id);
CREATE INDEX idx_folders_parent ON "folders"("parent_folders");
CREATE INDEX idx_files_active ON "files"("status");
CREATE INDEX idx_files_parent_status_name_mid_chid ON "files"(parent_id, status, file_name COLLATE NOCASE, message_id, channel_id);
CREATE INDEX idx_files_parent_status_date_mid_chid ON "files"(parent_id, status, date DESC, message_id DESC, channel_id DESC);
CREATE INDEX idx_files_parent_status_ext_mid_chid ON "files"(parent_id, status, ext COLLATE NOCASE, message_id, channel_id);
CREATE INDEX idx_files_parent_status_peso_mid_chid ON "files"(parent_id, status, CAST(peso AS INTEGER) DESC, message_id DESC, channel_id DESC);
CREATE INDEX idx_folders_parent_status_name_id ON "folders"(parent_folders, status, name, id);
CREATE INDEX idx_folders_parent_status_subtree_count_id ON "folders"(parent_folders, status, subtree_files_active_count, id);
CREATE INDEX idx_folders_parent_status_subtree_bytes_id ON "folders"(parent_folders, status, subtree_files_active_bytes, id);
CREATE TRIGGER trg_files_ai_counts AFTER INSERT ON files WHEN (lower(trim(COALESCE(NEW."status", ''), ' ' || char(9, 10, 13))) IN ('active', '')) AND (NEW."parent_id" IS NOT NULL AND CAST(NEW."parent_id" AS TEXT) <> '') BEGIN UPDATE folders SET files_active_count = COALESCE(files_active_count, 0) + 1, files_active_bytes = COALESCE(files_active_bytes, 0) + CAST(COALESCE(NEW."peso", 0) AS INTEGER) WHERE id = NEW."parent_id"; END;
CREATE TRIGGER trg_files_ad_counts AFTER DELETE ON files WHEN (lower(trim(COALESCE(OLD."status", ''), ' ' || char(9, 10, 13))) IN ('active', '')) AND (OLD."parent_id" IS NOT NULL AND CAST(OLD."parent_id" AS TEXT) <> '') BEGIN UPDATE folders SET files_active_count = COALESCE(files_active_count, 0) - 1, files_active_bytes = COALESCE(files_active_bytes, 0) - CAST(COALESCE(OLD."peso", 0) AS INTEGER) WHERE id = OLD."parent_id"; END;
CREATE TRIGGER trg_files_au_counts AFTER UPDATE ON files WHEN ((lower(trim(COALESCE(OLD."status", ''), ' ' || char(9, 10, 13))) IN ('active', ''))) IS NOT ((lower(trim(COALESCE(NEW."status", ''), ' ' || char(9, 10, 13))) IN ('active', ''))) OR COALESCE(OLD."parent_id", '') IS NOT COALESCE(NEW."parent_id", '') OR (CAST(COALESCE(OLD."peso", 0) AS INTEGER)) IS NOT (CAST(COALESCE(NEW."peso", 0) AS INTEGER)) BEGIN UPDATE folders SET files_active_count = COALESCE(files_active_count, 0) - 1, files_active_bytes = COALESCE(files_active_bytes, 0) - CAST(COALESCE(OLD."peso", 0) AS INTEGER) WHERE id = OLD."parent_id" AND (lower(trim(COALESCE(OLD."status", ''), ' ' || char(9, 10, 13))) IN ('active', '')) AND (OLD."parent_id" IS NOT NULL AND CAST(OLD."parent_id" AS TEXT) <> ''); UPDATE folders SET files_active_count = COALESCE(files_active_count, 0) + 1, files_active_bytes = COALESCE(files_active_bytes, 0) + CAST(COALESCE(NEW."peso", 0) AS INTEGER) WHERE id = NEW."parent_id" AND (lower(trim(COALESCE(NEW."status", ''), ' ' || char(9, 10, 13))) IN ('active', '')) AND (NEW."parent_id" IS NOT NULL AND CAST(NEW."parent_id" AS TEXT) <> ''); END;
CREATE TRIGGER trg_folders_ai_counts AFTER INSERT ON folders WHEN (lower(trim(COALESCE(NEW."status", ''), ' ' || char(9, 10, 13))) IN ('active', '')) AND (NEW."parent_folders" IS NOT NULL AND CAST(NEW."parent_folders" AS TEXT) <> '') BEGIN UPDATE folders SET child_folders_active_count = COALESCE(child_folders_active_count, 0) + 1 WHERE id = NEW."parent_folders"; END;
CREATE TRIGGER trg_folders_ad_counts AFTER DELETE ON folders WHEN (lower(trim(COALESCE(OLD."status", ''), ' ' || char(9, 10, 13))) IN ('active', '')) AND (OLD."parent_folders" IS NOT NULL AND CAST(OLD."parent_folders" AS TEXT) <> '') BEGIN UPDATE folders SET child_folders_active_count = COALESCE(child_folders_active_count, 0) - 1 WHERE id = OLD."parent_folders"; END;
CREATE TRIGGER trg_folders_au_counts AFTER UPDATE ON folders WHEN ((lower(trim(COALESCE(OLD."status", ''), ' ' || char(9, 10, 13))) IN ('active', ''))) IS NOT ((lower(trim(COALESCE(NEW."status", ''), ' ' || char(9, 10, 13))) IN ('active', ''))) OR COALESCE(OLD."parent_folders", '') IS NOT COALESCE(NEW."parent_folders", '') BEGIN UPDATE folders SET child_folders_active_count = COALESCE(child_folders_active_count, 0) - 1 WHERE id = OLD."parent_folders" AND (lower(trim(COALESCE(OLD."status", ''), ' ' || char(9, 10, 13))) IN ('active', '')) AND (OLD."parent_folders" IS NOT NULL AND CAST(OLD."parent_folders" AS TEXT) <> ''); UPDATE folders SET child_folders_active_count = COALESCE(child_folders_active_count, 0) + 1 WHERE id = NEW."parent_folders" AND (lower(trim(COALESCE(NEW."status", ''), ' ' || char(9, 10, 13))) IN ('active', '')) AND (NEW."parent_folders" IS NOT NULL AND CAST(NEW."parent_folders" AS TEXT) <> ''); END;
CREATE TABLE app_state (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '');
CREATE INDEX idx_files_status_channel_message ON files(status, channel_id, message_id);
CREATE INDEX idx_files_status_parent ON files(status, parent_id);
CREATE INDEX idx_folders_status_parent ON folders(status, parent_folders);
CREATE INDEX idx_folders_status_id ON folders(status, id);
CREATE TABLE telegram_caption_dirty_files ( channel_id TEXT NOT NULL, message_id TEXT NOT NULL, reason TEXT DEFAULT '', attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY (channel_id, message_id));
CREATE INDEX idx_caption_dirty_files_updated ON telegram_caption_dirty_files(updated_at);
CREATE TABLE telegram_caption_dirty_folders ( folder_id TEXT NOT NULL PRIMARY KEY, reason TEXT DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE INDEX idx_caption_dirty_folders_updated ON telegram_caption_dirty_folders(updated_at);
CREATE TABLE telegram_caption_sync_state ( channel_id TEXT NOT NULL, message_id TEXT NOT NULL, desired_hash TEXT DEFAULT '', last_applied_hash TEXT DEFAULT '', last_applied_at INTEGER NOT NULL DEFAULT 0, last_checked_at INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'unknown', file_name TEXT DEFAULT '', path TEXT DEFAULT '', last_error TEXT DEFAULT '', updated_at INTEGER NOT NULL, PRIMARY KEY (channel_id, message_id));
CREATE INDEX idx_caption_sync_state_status ON telegram_caption_sync_state(status, updated_at);
CREATE TRIGGER trg_caption_dirty_files_name_parent AFTER UPDATE OF file_name, parent_id ON files WHEN lower(trim(COALESCE(OLD.status, ''))) IN ('active', '') AND lower(trim(COALESCE(NEW.status, ''))) IN ('active', '') AND (COALESCE(OLD.file_name, '') IS NOT COALESCE(NEW.file_name, '')      OR COALESCE(OLD.parent_id, '') IS NOT COALESCE(NEW.parent_id, '')) BEGIN INSERT INTO telegram_caption_dirty_files (channel_id, message_id, reason, attempts, last_error, created_at, updated_at) VALUES (COALESCE(NEW.channel_id, ''), COALESCE(NEW.message_id, ''), 'file_changed', 0, '', CAST(strftime('%s', 'now') AS INTEGER), CAST(strftime('%s', 'now') AS INTEGER)) ON CONFLICT (channel_id, message_id) DO UPDATE SET  reason = CASE   WHEN COALESCE(telegram_caption_dirty_files.reason, '') = '' THEN excluded.reason   WHEN instr(telegram_caption_dirty_files.reason, excluded.reason) > 0 THEN telegram_caption_dirty_files.reason   ELSE telegram_caption_dirty_files.reason || ',' || excluded.reason END,  updated_at = excluded.updated_at; END;
CREATE TRIGGER trg_caption_dirty_folders_path AFTER UPDATE OF name, path, parent_folders ON folders WHEN lower(trim(COALESCE(OLD.status, ''))) IN ('active', '') AND lower(trim(COALESCE(NEW.status, ''))) IN ('active', '') AND (COALESCE(OLD.name, '') IS NOT COALESCE(NEW.name, '')      OR COALESCE(OLD.path, '') IS NOT COALESCE(NEW.path, '')      OR COALESCE(OLD.parent_folders, '') IS NOT COALESCE(NEW.parent_folders, '')) BEGIN INSERT INTO telegram_caption_dirty_folders (folder_id, reason, created_at, updated_at) VALUES (NEW.id, 'folder_changed', CAST(strftime('%s', 'now') AS INTEGER), CAST(strftime('%s', 'now') AS INTEGER)) ON CONFLICT (folder_id) DO UPDATE SET  reason = CASE   WHEN COALESCE(telegram_caption_dirty_folders.reason, '') = '' THEN excluded.reason   WHEN instr(telegram_caption_dirty_folders.reason, excluded.reason) > 0 THEN telegram_caption_dirty_folders.reason   ELSE telegram_caption_dirty_folders.reason || ',' || excluded.reason END,  updated_at = excluded.updated_at; END;
CREATE INDEX idx_folders_status_name ON folders(status, name);
CREATE INDEX idx_folders_id_parent ON folders(id, parent_folders);
CREATE INDEX idx_files_status_name ON files(status, file_name);
CREATE INDEX idx_files_parent_status_date_mid ON files(parent_id, status, date, message_id);
CREATE INDEX idx_files_parent_status_name_mid ON files(parent_id, status, file_name, message_id);
CREATE INDEX idx_files_parent_status_ext_mid ON files(parent_id, status, ext, message_id);
CREATE INDEX idx_files_parent_status_peso_mid ON files(parent_id, status, peso, message_id);
CREATE INDEX idx_folders_parent_status_filescount_id ON folders(parent_folders, status, files_active_count, id);
CREATE INDEX idx_folders_parent_status_filesbytes_id ON folders(parent_folders, status, files_active_bytes, id);
CREATE TABLE qv_search_meta (key TEXT PRIMARY KEY, value TEXT);
CREATE VIRTUAL TABLE qv_files_search_fts USING fts5(name, file_rowid UNINDEXED, message_id UNINDEXED, channel_id UNINDEXED, parent_id UNINDEXED, status UNINDEXED, tokenize='trigram')
/* qv_files_search_fts(name,file_rowid,message_id,channel_id,parent_id,status) */;
CREATE TABLE IF NOT EXISTS 'qv_files_search_fts_data'(id INTEGER PRIMARY KEY, block BLOB);
CREATE TABLE IF NOT EXISTS 'qv_files_search_fts_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS 'qv_files_search_fts_content'(id INTEGER PRIMARY KEY, c0, c1, c2, c3, c4, c5);
CREATE TABLE IF NOT EXISTS 'qv_files_search_fts_docsize'(id INTEGER PRIMARY KEY, sz BLOB);
CREATE TABLE IF NOT EXISTS 'qv_files_search_fts_config'(k PRIMARY KEY, v) WITHOUT ROWID;
CREATE VIRTUAL TABLE qv_folders_search_fts USING fts5(name, folder_rowid UNINDEXED, folder_id UNINDEXED, parent_id UNINDEXED, status UNINDEXED, tokenize='trigram')
/* qv_folders_search_fts(name,folder_rowid,folder_id,parent_id,status) */;
CREATE TABLE IF NOT EXISTS 'qv_folders_search_fts_data'(id INTEGER PRIMARY KEY, block BLOB);
CREATE TABLE IF NOT EXISTS 'qv_folders_search_fts_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS 'qv_folders_search_fts_content'(id INTEGER PRIMARY KEY, c0, c1, c2, c3, c4);
CREATE TABLE IF NOT EXISTS 'qv_folders_search_fts_docsize'(id INTEGER PRIMARY KEY, sz BLOB);
CREATE TABLE IF NOT EXISTS 'qv_folders_search_fts_config'(k PRIMARY KEY, v) WITHOUT ROWID;
CREATE TRIGGER qv_files_search_ai AFTER INSERT ON files BEGIN INSERT OR REPLACE INTO qv_files_search_fts(rowid, name, file_rowid, message_id, channel_id, parent_id, status) VALUES (NEW.rowid, COALESCE(NEW.file_name, ''), NEW.rowid, CAST(NEW.message_id AS TEXT), CAST(NEW.channel_id AS TEXT), COALESCE(NEW.parent_id, '0000000000'), COALESCE(NEW.status, 'active')); END;
CREATE TRIGGER qv_files_search_ad AFTER DELETE ON files BEGIN DELETE FROM qv_files_search_fts WHERE rowid = OLD.rowid; END;
CREATE TRIGGER qv_files_search_au AFTER UPDATE OF file_name, message_id, channel_id, parent_id, status ON files BEGIN DELETE FROM qv_files_search_fts WHERE rowid = OLD.rowid; INSERT OR REPLACE INTO qv_files_search_fts(rowid, name, file_rowid, message_id, channel_id, parent_id, status) VALUES (NEW.rowid, COALESCE(NEW.file_name, ''), NEW.rowid, CAST(NEW.message_id AS TEXT), CAST(NEW.channel_id AS TEXT), COALESCE(NEW.parent_id, '0000000000'), COALESCE(NEW.status, 'active')); END;
CREATE TRIGGER qv_folders_search_ai AFTER INSERT ON folders BEGIN INSERT OR REPLACE INTO qv_folders_search_fts(rowid, name, folder_rowid, folder_id, parent_id, status) VALUES (NEW.rowid, COALESCE(NEW.name, ''), NEW.rowid, CAST(NEW.id AS TEXT), COALESCE(NEW.parent_folders, '0000000000'), COALESCE(NEW.status, 'active')); END;
CREATE TRIGGER qv_folders_search_ad AFTER DELETE ON folders BEGIN DELETE FROM qv_folders_search_fts WHERE rowid = OLD.rowid; END;
CREATE TRIGGER qv_folders_search_au AFTER UPDATE OF name, id, parent_folders, status ON folders BEGIN DELETE FROM qv_folders_search_fts WHERE rowid = OLD.rowid; INSERT OR REPLACE INTO qv_folders_search_fts(rowid, name, folder_rowid, folder_id, parent_id, status) VALUES (NEW.rowid, COALESCE(NEW.name, ''), NEW.rowid, CAST(NEW.id AS TEXT), COALESCE(NEW.parent_folders, '0000000000'), COALESCE(NEW.status, 'active')); END;
CREATE INDEX idx_upload_files_parent_status_original ON files(parent_id, status, original_filename);
CREATE INDEX idx_upload_files_parent_status_file_name ON files(parent_id, status, file_name);
CREATE INDEX idx_files_parent_status_date ON files(parent_id, status, date DESC);
CREATE INDEX idx_files_save_on_db_parent ON files(parent_id, save_on_db, status);
INSERT INTO app_state (key, value) VALUES ('counters_sig_v2', 'parent_folders|parent_id|status|peso|status|direct_only');
INSERT INTO qv_search_meta (key, value) VALUES ('fts_version', 'trigram-v1'), ('fts_rebuilt_at', '1798436795');
INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('0000000000', 'root', '/', NULL, 'folder', 'active');
INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('a000000001', 'Film', '/Film', '0000000000', 'folder', 'active');
INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('b000000001', 'Serie', '/Serie', '0000000000', 'folder', 'active');
INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('c000000001', 'Stagione 1', '/Serie/Stagione 1', 'b000000001', 'folder', 'active');
INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('d000000001', 'Vecchi', '/Vecchi', '0000000000', 'folder', 'deleted');
INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id, type, ext, status) VALUES
 ('1', '-1001234567890', 1500, 'Nosferatu 1922.mkv', '2024-05-01 10:00:00', 'a000000001', 'file', '.mkv', 'active'),
 ('2', '-1001234567890', 2500, 'Metropolis.mp4', '2024-05-02 10:00:00', 'a000000001', 'file', '.mp4', 'active'),
 ('3', '-1001234567890', 700, 'Episodio 1.mkv', '2024-05-03 10:00:00', 'c000000001', 'file', '.mkv', 'active'),
 ('4', '-1001234567890', 800, 'Episodio 2.mkv', '2024-05-04 10:00:00', 'c000000001', 'file', '.mkv', 'active'),
 ('5', '-1001234567890', 300, 'Locandina.jpg', '2024-05-05 10:00:00', 'b000000001', 'file', '.jpg', 'active'),
 ('6', '-1001234567890', 900, 'Scartato.avi', '2024-05-06 10:00:00', 'a000000001', 'file', '.avi', 'deleted'),
 ('7', '-1001234567890', 100, 'Vecchio.txt', '2024-05-07 10:00:00', 'd000000001', 'file', '.txt', 'deleted'),
 ('8', '-1009876543210', 50, '', '2024-05-08 10:00:00', '0000000000', 'file', '', 'active'),
 ('9', '-1009876543210', 4096, 'Note radice.txt', '2024-05-09 10:00:00', '0000000000', 'file', '.txt', 'active');
PRAGMA user_version = 202;
