// A valid model access document and its parts, for tests to vary one field at a time.
export const KEY = "sk-abcdefghijklmn"; // 14 characters after the prefix
export const model = (extra: Record<string, unknown> = {}) => ({
  name: "claude-x",
  quota_type: 0,
  model_ratio: 1.5,
  model_price: 0,
  completion_ratio: 4,
  cache_ratio: 0.1,
  groups: ["chat"],
  endpoints: ["anthropic"],
  vendor: "Anthropic",
  ...extra,
});
export const goodDocument = (extra: Record<string, unknown> = {}) => ({
  version: 1,
  state: "ready",
  generated_at: "2025-01-01T00:00:00Z",
  api_base_url: "https://api.example.test",
  keys: [{ id: 1, name: "qz-main", group: "chat", key: KEY, status: "enabled" }],
  groups: [{ name: "chat", description: "对话 · 快", ratio: 1 }],
  models: [model()],
  vendors: [{ id: 3, name: "Anthropic", icon: "claude" }],
  ...extra,
});

