-- Version 1 with the oldest skills table: one row per "tool:directory" or bare directory key.
CREATE TABLE skills (
    key TEXT PRIMARY KEY,
    installed BOOLEAN NOT NULL DEFAULT 0,
    installed_at INTEGER NOT NULL DEFAULT 0
);
INSERT INTO skills VALUES ('codex:review', 1, 1700000000000);
INSERT INTO skills VALUES ('pdf', 1, 1700000000001);
INSERT INTO skills VALUES ('a:b:c', 0, 1700000000002);
INSERT INTO skills VALUES (':x', 1, 1700000000003);
PRAGMA user_version = 1;
