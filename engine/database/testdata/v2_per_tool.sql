-- Version 2: cost columns on providers, the second skills layout, three per-tool proxy rows
-- (before Grok Build), request logs and prices of that time.
CREATE TABLE providers (
    id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, settings_config TEXT NOT NULL,
    website_url TEXT, category TEXT, created_at INTEGER, sort_index INTEGER, notes TEXT, icon TEXT,
    icon_color TEXT, meta TEXT NOT NULL DEFAULT '{}', is_current BOOLEAN NOT NULL DEFAULT 0,
    in_failover_queue BOOLEAN NOT NULL DEFAULT 0, cost_multiplier TEXT NOT NULL DEFAULT '1.0',
    limit_daily_usd TEXT, limit_monthly_usd TEXT, provider_type TEXT,
    PRIMARY KEY (id, app_type)
);
INSERT INTO providers (id, app_type, name, settings_config, is_current, cost_multiplier, limit_daily_usd)
VALUES ('p1', 'claude', 'Relay One', '{}', 1, '0.8', '5');
CREATE TABLE skills (
    directory TEXT NOT NULL, app_type TEXT NOT NULL, installed BOOLEAN NOT NULL DEFAULT 0,
    installed_at INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (directory, app_type)
);
INSERT INTO skills VALUES ('review', 'codex', 1, 1);
INSERT INTO skills VALUES ('pdf', 'claude', 0, 2);
INSERT INTO skills VALUES ('xlsx', 'claude', 1, 3);
INSERT INTO skills VALUES ('pptx', 'gemini', 0, 4);
INSERT INTO skills VALUES ('docx', 'claude', 1, 5);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);
INSERT INTO settings VALUES ('current_profile_id', 'p-work');
CREATE TABLE proxy_config (
    app_type TEXT PRIMARY KEY CHECK (app_type IN ('claude','codex','gemini')),
    proxy_enabled INTEGER NOT NULL DEFAULT 0,
    listen_address TEXT NOT NULL DEFAULT '127.0.0.1',
    listen_port INTEGER NOT NULL DEFAULT 15721,
    enable_logging INTEGER NOT NULL DEFAULT 1,
    enabled INTEGER NOT NULL DEFAULT 0,
    auto_failover_enabled INTEGER NOT NULL DEFAULT 0,
    max_retries INTEGER NOT NULL DEFAULT 3,
    streaming_first_byte_timeout INTEGER NOT NULL DEFAULT 60,
    streaming_idle_timeout INTEGER NOT NULL DEFAULT 120,
    non_streaming_timeout INTEGER NOT NULL DEFAULT 600,
    circuit_failure_threshold INTEGER NOT NULL DEFAULT 4,
    circuit_success_threshold INTEGER NOT NULL DEFAULT 2,
    circuit_timeout_seconds INTEGER NOT NULL DEFAULT 60,
    circuit_error_rate_threshold REAL NOT NULL DEFAULT 0.6,
    circuit_min_requests INTEGER NOT NULL DEFAULT 10,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO proxy_config (app_type, enabled, listen_port, max_retries, created_at, updated_at)
VALUES ('claude', 1, 16001, 7, '2025-01-01 00:00:00', '2025-01-02 00:00:00');
INSERT INTO proxy_config (app_type, auto_failover_enabled, created_at, updated_at)
VALUES ('codex', 1, '2025-01-01 00:00:00', '2025-01-01 00:00:00');
INSERT INTO proxy_config (app_type, max_retries, created_at, updated_at)
VALUES ('gemini', 5, '2025-01-01 00:00:00', '2025-01-01 00:00:00');
CREATE TABLE model_pricing (
    model_id TEXT PRIMARY KEY, display_name TEXT NOT NULL,
    input_cost_per_million TEXT NOT NULL, output_cost_per_million TEXT NOT NULL,
    cache_read_cost_per_million TEXT NOT NULL DEFAULT '0', cache_creation_cost_per_million TEXT NOT NULL DEFAULT '0'
);
INSERT INTO model_pricing VALUES ('gpt-5', 'GPT-5', '9', '9', '9', '9');
INSERT INTO model_pricing VALUES ('retired-model', 'Retired', '1', '2', '0', '0');
PRAGMA user_version = 2;
