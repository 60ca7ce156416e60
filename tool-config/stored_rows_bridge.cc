#include <algorithm>
#include <utility>

#include "engine/database/database.h"
#include "tool-config/engine_bridge.h"
#include "tool-config/stored.h"

namespace vevodaz::tool_config {
namespace {

// The catalog kinds whose tools need a model for every provider.
bool needs_model(AppType kind) {
  switch (kind) {
    case AppType::Pi:
    case AppType::Mcode:
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Omp:
    case AppType::Copilot:
    case AppType::WorkBuddy: return true;
    default: return false;
  }
}

ToolResult<database::Database*> database_of(const std::shared_ptr<AppState>& state) {
  if (!state || !state->db) return std::unexpected(ToolConfigError::library(AppError::database("database is not open")));
  return state->db.get();
}

class StoredRowsBridge : public EngineBridge {
 public:
  explicit StoredRowsBridge(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  ToolResult<std::vector<NotImported>> open() override {
    VZ_TRY(auto* db, database_of(state_));
    VZ_TRY_VOID(from_engine(db->init_default_official_providers()));
    return std::vector<NotImported>();
  }

  ToolResult<void> can_change(const ProviderSpec* spec, Tool tool, AppType kind) override {
    if (spec != nullptr && needs_model(kind) && !spec->model) {
      return std::unexpected(ToolConfigError::model_required(tool));
    }
    return std::unexpected(ToolConfigError::unsupported(tool));
  }

  ToolResult<void> write(AppType kind, const ProviderSpec& spec) override { return can_change(&spec, spec.tool, kind); }

  ToolResult<void> remove(Tool tool, AppType kind, std::string_view) override {
    return can_change(nullptr, tool, kind);
  }

  ToolResult<std::optional<Written>> written(Tool, AppType kind, std::string_view name) override {
    VZ_TRY(auto* db, database_of(state_));
    VZ_TRY(auto rows, from_engine(db->load_providers(kind, false)));
    // A row of ours that cannot be decoded makes the answer unknowable; other damaged rows are
    // none of this layer's business.
    for (const auto& bad : rows.unreadable) {
      if (bad.name == name) return std::unexpected(ToolConfigError::library(AppError::database(bad.reason)));
    }
    std::vector<const Provider*> ours;
    for (const auto& [id, provider] : rows.rows) {
      if (provider.name == name) ours.push_back(&provider);
    }
    if (ours.empty()) return std::optional<Written>();
    VZ_TRY(auto current, from_engine(db->get_current_provider(kind)));
    Written found{Stored::read(ours.front()->notes).note, false};
    found.in_use = current && std::any_of(ours.begin(), ours.end(), [&](const Provider* p) { return p->id == *current; });
    return std::optional<Written>(std::move(found));
  }

  ToolResult<bool> resume_local_route() override { return false; }

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace

std::unique_ptr<EngineBridge> stored_rows_bridge(std::shared_ptr<AppState> state) {
  return std::make_unique<StoredRowsBridge>(std::move(state));
}

}  // namespace vevodaz::tool_config
