#include "tool-config/local_route.h"

#include <string>

namespace vevodaz::tool_config {
namespace {

class PendingLocalRoute final : public LocalRoute {
 public:
  ToolResult<void> enter(const AppState&, std::string_view) override { return refused(); }
  ToolResult<void> leave(const AppState&) override { return refused(); }
  ToolResult<bool> resume(const AppState&) override { return false; }

 private:
  static std::unexpected<ToolConfigError> refused() {
    return std::unexpected(ToolConfigError::route_failed(std::string(kLocalRoutePending)));
  }
};

}  // namespace

std::unique_ptr<LocalRoute> pending_local_route() { return std::make_unique<PendingLocalRoute>(); }

}  // namespace vevodaz::tool_config
