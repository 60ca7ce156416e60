-- Version 13: three per-tool proxy rows before Grok Build (no live takeover column), and usage
-- imported from Codex session files next to usage recorded by the proxy.
CREATE TABLE providers (
    id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, settings_config TEXT NOT NULL,
    website_url TEXT, category TEXT, created_at INTEGER, sort_index INTEGER, notes TEXT, icon TEXT,
    icon_color TEXT, meta TEXT NOT NULL DEFAULT '{}', is_current BOOLEAN NOT NULL DEFAULT 0,
    in_failover_queue BOOLEAN NOT NULL DEFAULT 0, cost_multiplier TEXT NOT NULL DEFAULT '1.0',
    limit_daily_usd TEXT, limit_monthly_usd TEXT, provider_type TEXT,
    PRIMARY KEY (id, app_type)
);
INSERT INTO providers (id, app_type, name, settings_config) VALUES ('p1', 'codex', 'Relay', '{}');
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
    default_cost_multiplier TEXT NOT NULL DEFAULT '1',
    pricing_model_source TEXT NOT NULL DEFAULT 'response',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO proxy_config (app_type, proxy_enabled, listen_port, max_retries, circuit_error_rate_threshold,
                          default_cost_multiplier, created_at, updated_at)
VALUES ('claude', 1, 16100, 6, 0.7, '1.5', '2025-03-01 10:00:00', '2025-03-02 10:00:00');
INSERT INTO proxy_config (app_type, enabled, created_at, updated_at)
VALUES ('codex', 1, '2025-03-01 10:00:00', '2025-03-01 10:00:00');
INSERT INTO proxy_config (app_type, pricing_model_source, created_at, updated_at)
VALUES ('gemini', 'request', '2025-03-01 10:00:00', '2025-03-01 10:00:00');
CREATE TABLE proxy_request_logs (
    request_id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, app_type TEXT NOT NULL, model TEXT NOT NULL,
    request_model TEXT, pricing_model TEXT,
    input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0, cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    input_token_semantics INTEGER NOT NULL DEFAULT 0,
    input_cost_usd TEXT NOT NULL DEFAULT '0', output_cost_usd TEXT NOT NULL DEFAULT '0',
    cache_read_cost_usd TEXT NOT NULL DEFAULT '0', cache_creation_cost_usd TEXT NOT NULL DEFAULT '0',
    total_cost_usd TEXT NOT NULL DEFAULT '0', latency_ms INTEGER NOT NULL, first_token_ms INTEGER,
    duration_ms INTEGER, status_code INTEGER NOT NULL, error_message TEXT, session_id TEXT,
    provider_type TEXT, is_streaming INTEGER NOT NULL DEFAULT 0, cost_multiplier TEXT NOT NULL DEFAULT '1.0',
    created_at INTEGER NOT NULL, data_source TEXT NOT NULL DEFAULT 'proxy'
);
INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, created_at, data_source)
VALUES ('r-proxy', 'p1', 'codex', 'gpt-5', 10, 200, 1, 'proxy'),
       ('r-codex', '_codex_session', 'codex', 'gpt-5', 0, 200, 2, 'codex_session'),
       ('r-claude', '_claude_session', 'claude', 'claude-sonnet-4-5', 0, 200, 3, 'claude_session');
CREATE TABLE usage_daily_rollups (
    date TEXT NOT NULL, app_type TEXT NOT NULL, provider_id TEXT NOT NULL, model TEXT NOT NULL,
    request_model TEXT NOT NULL DEFAULT '', pricing_model TEXT NOT NULL DEFAULT '',
    request_count INTEGER NOT NULL DEFAULT 0, success_count INTEGER NOT NULL DEFAULT 0,
    input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0, cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    total_cost_usd TEXT NOT NULL DEFAULT '0', avg_latency_ms INTEGER NOT NULL DEFAULT 0,
    input_token_semantics INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (date, app_type, provider_id, model, request_model, pricing_model)
);
INSERT INTO usage_daily_rollups (date, app_type, provider_id, model, request_count)
VALUES ('2025-03-01', 'codex', '_codex_session', 'gpt-5', 4), ('2025-03-01', 'codex', 'p1', 'gpt-5', 2);
CREATE TABLE session_log_sync (
    file_path TEXT PRIMARY KEY, last_modified INTEGER NOT NULL,
    last_line_offset INTEGER NOT NULL DEFAULT 0, last_synced_at INTEGER NOT NULL
);
INSERT INTO session_log_sync (file_path, last_modified, last_synced_at) VALUES
  ('/home/u/.codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0198a8c4-5b7e-7d21-9f3a-0a1b2c3d4e5f.jsonl', 1, 1),
  ('C:\Users\u\.codex\archived_sessions\rollout-2025-02-01T10-00-00-0198A8C4-5B7E-7D21-9F3A-0A1B2C3D4E60.jsonl.zst', 1, 1),
  ('/home/u/.claude/projects/x/rollout-1.jsonl', 1, 1),
  ('/home/u/.codex/sessions/2025/notes.jsonl', 1, 1),
  ('/home/u/.codex/sessions/rollout-3.json', 1, 1);
PRAGMA user_version = 13;
