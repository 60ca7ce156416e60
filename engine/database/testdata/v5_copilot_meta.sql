-- Version 5: provider options whose usage script names the Copilot template in several spellings,
-- daily usage not yet aggregated, prices of that time.
CREATE TABLE providers (
    id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, settings_config TEXT NOT NULL,
    website_url TEXT, category TEXT, created_at INTEGER, sort_index INTEGER, notes TEXT, icon TEXT,
    icon_color TEXT, meta TEXT NOT NULL DEFAULT '{}', is_current BOOLEAN NOT NULL DEFAULT 0,
    in_failover_queue BOOLEAN NOT NULL DEFAULT 0, cost_multiplier TEXT NOT NULL DEFAULT '1.0',
    limit_daily_usd TEXT, limit_monthly_usd TEXT, provider_type TEXT,
    PRIMARY KEY (id, app_type)
);
INSERT INTO providers (id, app_type, name, settings_config, meta) VALUES
  ('a', 'claude', 'Copilot A', '{}', '{"usage_script": {"enabled": true, "template_type": "copilot", "timeout": 10}, "z": 1.5}'),
  ('b', 'claude', 'Copilot B', '{}', '{"usage_script":{"template_type":"Copilot"}}'),
  ('c', 'claude', 'Copilot C', '{}', '{"usage_script":{"template_type":"github_copilot"}}'),
  ('d', 'claude', 'No object', '{}', '{"usage_script": "copilot"}'),
  ('e', 'claude', 'No type', '{"x":1}', '{"usage_script": {"code": "return 1"}}'),
  ('f', 'claude', 'Broken', '{}', '{"usage_script": {"template_type": "copilot"'),
  ('a', 'codex', 'Copilot A codex', '{}', '{ "usage_script" : { "template_type" : "copilot" } }');
CREATE TABLE skills (
    id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, directory TEXT NOT NULL,
    repo_owner TEXT, repo_name TEXT, repo_branch TEXT DEFAULT 'main', readme_url TEXT,
    enabled_claude BOOLEAN NOT NULL DEFAULT 0, enabled_codex BOOLEAN NOT NULL DEFAULT 0,
    enabled_gemini BOOLEAN NOT NULL DEFAULT 0, installed_at INTEGER NOT NULL DEFAULT 0,
    enabled_opencode BOOLEAN NOT NULL DEFAULT 0
);
INSERT INTO skills (id, name, directory, enabled_claude) VALUES ('s1', 'Review', 'review', 1);
CREATE TABLE model_pricing (
    model_id TEXT PRIMARY KEY, display_name TEXT NOT NULL,
    input_cost_per_million TEXT NOT NULL, output_cost_per_million TEXT NOT NULL,
    cache_read_cost_per_million TEXT NOT NULL DEFAULT '0', cache_creation_cost_per_million TEXT NOT NULL DEFAULT '0'
);
INSERT INTO model_pricing VALUES ('deepseek-v3.2', 'DeepSeek V3.2', '1', '1', '1', '1');
PRAGMA user_version = 5;
