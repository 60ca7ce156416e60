-- The earliest layout: no schema version, the oldest skills table, a single-row proxy
-- configuration with a separate circuit-breaker table, and the retired failover queue.
CREATE TABLE providers (
    id TEXT NOT NULL,
    app_type TEXT NOT NULL,
    name TEXT NOT NULL,
    settings_config TEXT NOT NULL,
    website_url TEXT,
    PRIMARY KEY (id, app_type)
);
INSERT INTO providers VALUES ('p1', 'claude', 'Relay One', '{"env":{"ANTHROPIC_BASE_URL":"https://relay.example"}}', 'https://relay.example');
INSERT INTO providers VALUES ('p2', 'codex', 'Codex Relay', '{"auth":{}}', NULL);
CREATE TABLE provider_endpoints (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    provider_id TEXT NOT NULL,
    app_type TEXT NOT NULL,
    url TEXT NOT NULL,
    FOREIGN KEY (provider_id, app_type) REFERENCES providers(id, app_type) ON DELETE CASCADE
);
INSERT INTO provider_endpoints (provider_id, app_type, url) VALUES ('p1', 'claude', 'https://backup.relay.example');
CREATE TABLE mcp_servers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    server_config TEXT NOT NULL,
    enabled_claude BOOLEAN NOT NULL DEFAULT 0
);
INSERT INTO mcp_servers VALUES ('fetch', 'Fetch', '{"command":"uvx","args":["mcp-server-fetch"]}', 1);
CREATE TABLE prompts (
    id TEXT NOT NULL,
    app_type TEXT NOT NULL,
    name TEXT NOT NULL,
    content TEXT NOT NULL,
    PRIMARY KEY (id, app_type)
);
INSERT INTO prompts VALUES ('pr1', 'claude', 'Reviewer', 'Review carefully.');
CREATE TABLE skills (
    key TEXT PRIMARY KEY,
    installed BOOLEAN NOT NULL DEFAULT 0
);
INSERT INTO skills VALUES ('codex:review', 1);
INSERT INTO skills VALUES ('pdf', 1);
INSERT INTO skills VALUES ('docx', 0);
CREATE TABLE skill_repos (
    owner TEXT NOT NULL,
    name TEXT NOT NULL,
    PRIMARY KEY (owner, name)
);
INSERT INTO skill_repos VALUES ('anthropics', 'skills');
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT
);
INSERT INTO settings VALUES ('current_profile_id', 'work');
INSERT INTO settings VALUES ('theme', 'dark');
CREATE TABLE proxy_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL DEFAULT 0,
    listen_address TEXT NOT NULL DEFAULT '127.0.0.1',
    listen_port INTEGER NOT NULL DEFAULT 5000,
    max_retries INTEGER NOT NULL DEFAULT 3,
    enable_logging INTEGER NOT NULL DEFAULT 1
);
INSERT INTO proxy_config (id, listen_address, listen_port, max_retries, enable_logging) VALUES (1, '127.0.0.1', 5055, 2, 1);
CREATE TABLE failover_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    provider_id TEXT NOT NULL,
    app_type TEXT NOT NULL,
    queue_order INTEGER NOT NULL
);
CREATE INDEX idx_failover_queue_order ON failover_queue(app_type, queue_order);
