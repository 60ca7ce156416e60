-- Version 1 with the single-row proxy configuration, its circuit-breaker row and the per-tool
-- flags kept as settings text.
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);
INSERT INTO settings VALUES ('proxy_takeover_claude', 'true');
INSERT INTO settings VALUES ('auto_failover_enabled_codex', '1');
INSERT INTO settings VALUES ('proxy_takeover_gemini', 'yes');
INSERT INTO settings VALUES ('language', 'zh');
CREATE TABLE proxy_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL DEFAULT 0,
    listen_address TEXT NOT NULL DEFAULT '127.0.0.1',
    listen_port INTEGER NOT NULL DEFAULT 5000,
    max_retries INTEGER NOT NULL DEFAULT 3,
    enable_logging INTEGER NOT NULL DEFAULT 1,
    streaming_first_byte_timeout INTEGER NOT NULL DEFAULT 30,
    streaming_idle_timeout INTEGER NOT NULL DEFAULT 60,
    non_streaming_timeout INTEGER NOT NULL DEFAULT 300
);
INSERT INTO proxy_config VALUES (1, 1, '0.0.0.0', 16000, 4, 0, 20, 40, 200);
CREATE TABLE circuit_breaker_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    failure_threshold INTEGER NOT NULL,
    success_threshold INTEGER NOT NULL,
    timeout_seconds INTEGER NOT NULL,
    error_rate_threshold REAL NOT NULL,
    min_requests INTEGER NOT NULL
);
INSERT INTO circuit_breaker_config VALUES (1, 6, 3, 45, 0.4, 20);
PRAGMA user_version = 1;
