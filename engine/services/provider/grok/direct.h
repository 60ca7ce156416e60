// services::provider::grok_direct: Grok Build's config.toml written for one provider as a journalled
// write of the tool "grokbuild", keeping the rest of the file as the user wrote it.
//
//   VZ_TRY(auto report, grok_direct::write(db, "switch", &previous, provider, provider.id));
//
// The provider's model table is written (in place when it exists) and selected; model tables that
// earlier writes of the engine put there (the journal's `written` record, else the previous
// provider's table) and tables left in proxy form (api_key is kProxyPlaceholderKey) are removed;
// tables the user made by hand stay byte for byte. config.toml is written 0600. The value of the
// variable an `env_key` names is never read here, let alone logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/live/project/grok.h"
#include "engine/mode/live_state.h"
#include "engine/mode/operation.h"
#include "engine/services/provider/editors/toml.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::services::provider::grok_direct {

// GrokProjection::of with official = category "official".
[[nodiscard]] Result<live::project::GrokProjection> projection(const Provider& provider);

// The model tables this write retires: the journal's `written` record of "grokbuild" in
// `engine_dir` when there is one; else, for a previous provider that is not official, the tables
// its projection writes, or the `models.default` of its config text when it does not project.
[[nodiscard]] Result<std::vector<std::string>> retired_tables(const std::filesystem::path& engine_dir,
                                                              const Provider* previous);

// The journalled write of config.toml: first `edits` (when given and not empty), then the direct
// patch of `projection` (whose tables the target records as written). No step: no file, only the
// target is committed.
[[nodiscard]] Result<mode::operation::OperationReport> run_with_edits(
    database::Database& db, std::string_view op, const Provider* previous,
    const std::optional<live::project::GrokProjection>& projection, mode::PendingTarget target,
    const editor_toml::TomlEdits* edits);
[[nodiscard]] Result<mode::operation::OperationReport> run(
    database::Database& db, std::string_view op, const Provider* previous,
    const std::optional<live::project::GrokProjection>& projection, mode::PendingTarget target);

// Projects `provider` (its error comes first, nothing written) and writes it; with an id the
// current-provider pointer moves to it when the write commits.
[[nodiscard]] Result<mode::operation::OperationReport> write(database::Database& db, std::string_view op,
                                                             const Provider* previous, const Provider& provider,
                                                             std::optional<std::string> id);

}  // namespace vevodaz::services::provider::grok_direct
