-- A bot database as an older install kept it beside the bot's code.
CREATE TABLE users (telegram_id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, username TEXT,
    request_text TEXT, status INTEGER NOT NULL DEFAULT 0, banned INTEGER NOT NULL DEFAULT 0,
    request_date TEXT NOT NULL, joined_at TEXT, role INTEGER NOT NULL DEFAULT 1);
INSERT INTO users (telegram_id, first_name, last_name, username, status, request_date, role)
    VALUES (501, 'Anna', 'Bianchi', 'anna_b', 1, '2023-05-01T09:00:00', 4);
INSERT INTO users (telegram_id, first_name, last_name, username, status, request_date)
    VALUES (502, 'Luca', 'Verdi', NULL, 0, '2023-05-02T09:00:00');
CREATE TABLE download_stat (user_id INTEGER, user_name TEXT, date TEXT, tot INTEGER, PRIMARY KEY (user_id, date));
INSERT INTO download_stat VALUES (501, 'Anna Bianchi', '2023-05-03', 4);
