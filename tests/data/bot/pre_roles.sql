-- A bot database of a build before the role and Premium columns.
CREATE TABLE folders (id TEXT PRIMARY KEY, name TEXT NOT NULL);
INSERT INTO folders VALUES ('1000000001', 'Film'), ('1000000002', 'Serie');
CREATE TABLE users (telegram_id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, username TEXT,
    request_text TEXT, status INTEGER NOT NULL DEFAULT 0, banned INTEGER NOT NULL DEFAULT 0,
    request_date TEXT NOT NULL);
INSERT INTO users VALUES (101, 'Mario', 'Rossi', 'mario_rossi', 'ciao', 1, 0, '2024-01-02T10:00:00');
INSERT INTO users VALUES (102, 'Élodie', NULL, NULL, NULL, 0, 0, '2024-01-03T11:00:00');
CREATE TABLE log_user (id INTEGER PRIMARY KEY AUTOINCREMENT, admin_id INTEGER, user_id INTEGER NOT NULL,
    action TEXT NOT NULL, timestamp TEXT NOT NULL);
INSERT INTO log_user (admin_id, user_id, action, timestamp) VALUES (1, 101, 'approve', '2024-01-02T10:05:00');
CREATE TABLE log_interactive (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL,
    action TEXT NOT NULL, target TEXT, folder_path TEXT, timestamp TEXT NOT NULL);
CREATE TABLE help_tickets (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, text TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open', created_at TEXT NOT NULL, closed_at TEXT);
INSERT INTO help_tickets (user_id, text, status, created_at) VALUES (101, 'aiuto', 'open', '2024-02-01T08:00:00');
CREATE TABLE bot_download_file_stats (file_key TEXT PRIMARY KEY, channel_id TEXT, message_id TEXT,
    file_name TEXT, folder_id TEXT, folder_name TEXT, downloads INTEGER NOT NULL DEFAULT 0, first_at TEXT,
    last_at TEXT);
CREATE TABLE bot_telegraph_catalogs (root_folder_id TEXT PRIMARY KEY, root_name TEXT, signature TEXT, url TEXT,
    item_count INTEGER NOT NULL DEFAULT 0, page_count INTEGER NOT NULL DEFAULT 0, mode TEXT,
    status TEXT NOT NULL DEFAULT 'missing', error TEXT, generated_at TEXT, checked_at TEXT, next_retry_at TEXT);
INSERT INTO bot_telegraph_catalogs (root_folder_id, root_name, status) VALUES ('1000000001', 'Film', 'ok');
CREATE TABLE bot_payment_products (code TEXT PRIMARY KEY, label TEXT NOT NULL, kind TEXT NOT NULL DEFAULT 'premium',
    duration_days INTEGER NOT NULL DEFAULT 0, lifetime INTEGER NOT NULL DEFAULT 0, stars INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL);
INSERT INTO bot_payment_products (code, label, updated_at) VALUES ('p30', 'Premium 30', '2024-01-01T00:00:00');
