-- An early build's personal library: no unique constraints, no id columns, two references of one target,
-- one token shared by two targets, blank references, favourites without id, a duplicate favourite.
CREATE TABLE bot_content_refs (ref_token TEXT, target_key TEXT, target_type TEXT, folder_id TEXT,
    message_id TEXT, channel_id TEXT, title TEXT, payload_json TEXT, created_at TEXT);
-- rowid 1 and 2: one target, two tokens; the newer (2) survives.
INSERT INTO bot_content_refs VALUES ('tokold', 'file:1234:10', 'movie', NULL, '10', '-1001234', 'Matrix', '{}', '2024-01-01T00:00:00');
INSERT INTO bot_content_refs VALUES ('toknew', 'file:1234:10', 'movie', NULL, '10', '1234', 'Matrix', '{}', '2024-01-02T00:00:00');
-- rowid 3 and 4: one token, two targets; the newer (4) keeps it.
INSERT INTO bot_content_refs VALUES ('shared', 'folder:2000000001', 'folder', '2000000001', NULL, NULL, 'Serie A', NULL, '2024-01-03T00:00:00');
INSERT INTO bot_content_refs VALUES ('shared', 'folder:2000000002', 'folder', '2000000002', NULL, NULL, 'Serie B', NULL, '2024-01-04T00:00:00');
-- rowid 5: neither message, folder nor target.
INSERT INTO bot_content_refs VALUES (NULL, '  ', NULL, NULL, NULL, NULL, NULL, NULL, NULL);
-- rowid 6: a file reference keyed by its message only.
INSERT INTO bot_content_refs VALUES ('tokfile', NULL, NULL, NULL, '77', '5555', 'Doc', ' ', ' ');

CREATE TABLE bot_favorites (user_id INTEGER, target_key TEXT, ref_token TEXT, category TEXT, content_type TEXT,
    title TEXT, snapshot_json TEXT, created_at TEXT);
INSERT INTO bot_favorites VALUES (7, 'file:-1001234:10', 'tokold', 'film', 'movie', 'Matrix', '{}', '2024-02-01T00:00:00');
INSERT INTO bot_favorites VALUES (7, 'folder:2000000001', 'shared', 'movies', 'season', 'Serie A', NULL, '2024-02-02T00:00:00');
INSERT INTO bot_favorites VALUES (7, 'folder:2000000001', 'shared', 'movies', 'season', 'Serie A again', NULL, '2024-02-03T00:00:00');

CREATE TABLE bot_watch_history (user_id INTEGER, media_key TEXT, ref_token TEXT, category TEXT,
    content_type TEXT, title TEXT, snapshot_json TEXT, play_count INTEGER, first_played_at TEXT,
    last_played_at TEXT);
INSERT INTO bot_watch_history VALUES (7, 'movie:file:-1001234:10', 'tokold', 'movies', 'movie', 'Matrix', '{"title": "Matrix"}', 3, '2024-03-01T00:00:00', '2024-03-02T00:00:00');
INSERT INTO bot_watch_history VALUES (7, 'series:2000000001', 'shared', 'movies', 'season', 'Serie A', '{"folder_id": "2000000001"}', 0, '2024-03-03T00:00:00', NULL);
INSERT INTO bot_watch_history VALUES (7, 'series:2000000009', 'shared', 'series', 'season', 'Serie ?', '{}', 1, '2024-03-04T00:00:00', '2024-03-04T00:00:00');
