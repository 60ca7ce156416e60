#include "engine/services/provider/claude_official.h"

#include "engine/services/provider/claude_direct.h"

namespace vevodaz::services::provider::claude_official {

void strip_from_patch(live::JsonPatch&) {}

Result<mode::operation::OperationReport> with_login_switch(const Provider* provider, database::Database& db,
                                                           std::optional<std::string> switch_target,
                                                           live::JsonPatch patch) {
  if (switch_target) {
    return with_login_switch(provider, db, "switch", mode::PendingTarget::pointer_to(std::move(*switch_target)),
                             std::move(patch));
  }
  return with_login_switch(provider, db, "apply", mode::PendingTarget{}, std::move(patch));
}

Result<mode::operation::OperationReport> with_login_switch(const Provider*, database::Database& db, std::string_view op,
                                                           mode::PendingTarget target, live::JsonPatch patch) {
  return claude_direct::run(db, op, std::move(patch), std::move(target));
}

}  // namespace vevodaz::services::provider::claude_official
