-- Version 15: usage imported from Codex rollout logs (one cursor row without a path, as an
-- interrupted import left it) beside cursors of other logs.
CREATE TABLE providers (
    id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, settings_config TEXT NOT NULL,
    website_url TEXT, category TEXT, created_at INTEGER, sort_index INTEGER, notes TEXT, icon TEXT,
    icon_color TEXT, meta TEXT NOT NULL DEFAULT '{}', is_current BOOLEAN NOT NULL DEFAULT 0,
    in_failover_queue BOOLEAN NOT NULL DEFAULT 0, cost_multiplier TEXT NOT NULL DEFAULT '1.0',
    limit_daily_usd TEXT, limit_monthly_usd TEXT, provider_type TEXT,
    PRIMARY KEY (id, app_type)
);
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
       ('r-codex', '_codex_session', 'codex', 'gpt-5', 0, 200, 2, 'codex_session');
CREATE TABLE session_log_sync (
    file_path TEXT PRIMARY KEY, last_modified INTEGER NOT NULL,
    last_line_offset INTEGER NOT NULL DEFAULT 0, last_synced_at INTEGER NOT NULL
);
INSERT INTO session_log_sync (file_path, last_modified, last_synced_at) VALUES
  ('/home/u/.codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0198a8c4-5b7e-7d21-9f3a-0a1b2c3d4e5f.jsonl', 1, 1),
  ('/home/u/.codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-abc.jsonl', 1, 1),
  (NULL, 1, 1),
  ('/home/u/.claude/projects/x/session.jsonl', 1, 1);
PRAGMA user_version = 15;
