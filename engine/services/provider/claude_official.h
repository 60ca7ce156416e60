// services::provider::claude_official: the wrapper every engine write of Claude Code's settings.json
// goes through, where an official card bound to a stored Claude Code login switches that login
// around the write.
//
//   live::JsonPatch patch = live::project::claude::direct_patch(previous, next);
//   claude_official::strip_from_patch(patch);
//   VZ_TRY(auto report, claude_official::with_login_switch(&provider, db, provider.id, std::move(patch)));
//
// This build keeps no Claude Code logins (there is no accounts store yet), so no card is bound: the
// wrapper switches no login, adds no rule to the patch, and only chooses the write's label and
// target. When the accounts store arrives, the login switch and its undo go in here and the callers
// stay as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/live/patch/json.h"
#include "engine/mode/live_state.h"
#include "engine/mode/operation.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::services::provider::claude_official {

// Adds the rule that removes a CLAUDE_CONFIG_DIR pointing into the accounts store; with no store
// in this build there is nothing it could point to, so the patch stays as it is.
void strip_from_patch(live::JsonPatch& patch);

// Runs claude_direct::run with the label "switch" and a target moving the current-provider pointer
// to `switch_target`, or, without one, the label "apply" and an empty target.
[[nodiscard]] Result<mode::operation::OperationReport> with_login_switch(const Provider* provider,
                                                                         database::Database& db,
                                                                         std::optional<std::string> switch_target,
                                                                         live::JsonPatch patch);

// The same with a label and target chosen by the caller (the mode controller).
[[nodiscard]] Result<mode::operation::OperationReport> with_login_switch(const Provider* provider,
                                                                         database::Database& db, std::string_view op,
                                                                         mode::PendingTarget target,
                                                                         live::JsonPatch patch);

}  // namespace vevodaz::services::provider::claude_official
