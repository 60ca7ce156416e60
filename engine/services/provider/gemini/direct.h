// services::provider::gemini_direct: Gemini CLI's ".env" and settings.json written for one provider
// as one journalled write of the tool "gemini".
//
//   VZ_TRY(auto report, gemini_direct::switch_to(db, provider));   // files, then the pointer
//   VZ_TRY(auto report, gemini_direct::reapply(db, provider));     // files only
//
// ".env" (0600, a wider existing file is tightened) loses every provider-owned variable
// (live::floor::gemini_floor_env) and gets the provider's; comments, "export" prefixes and the
// user's own lines stay. settings.json gets the auth type and model name and keeps everything
// else. Either both files are written or neither (mode::operation).
//
// The user's own provider (the row "default", made of their files) gets their .env back as they
// wrote it: a switch from it to another provider keeps a private copy of the .env in the engine
// directory ("gemini-env-stash", written in the same journalled write), and a write of it puts
// that copy, or else the file as it is, in place of the patched text where the two read the same
// (EnvWrite::users_own); the switch back drops the copy.
#pragma once

#include <optional>
#include <string_view>

#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/live/project/gemini.h"
#include "engine/mode/live_state.h"
#include "engine/mode/operation.h"
#include "engine/services/provider/editors/gemini.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::services::provider::gemini_direct {

// Whether the provider signs in through Gemini CLI's own Google login: category "official" or
// gemini_auth::is_google_official_gemini.
bool is_official(const Provider& provider);

// The provider's projection once its settings pass gemini_config's check (the strict one unless
// it is official); the check's localized error otherwise.
[[nodiscard]] Result<live::project::GeminiProjection> projection(const Provider& provider);

// The journalled write: ".env" when there is a projection or extra .env edits, settings.json when
// there is a projection or extra settings edits; no file at all commits only the target.
[[nodiscard]] Result<mode::operation::OperationReport> run_with_edits(
    database::Database& db, std::string_view op, const std::optional<live::project::GeminiProjection>& projection,
    mode::PendingTarget target, const GeminiEdits* edits);
[[nodiscard]] Result<mode::operation::OperationReport> run(
    database::Database& db, std::string_view op, const std::optional<live::project::GeminiProjection>& projection,
    mode::PendingTarget target);

// "switch": the provider's files, then the current-provider pointer moves to it.
[[nodiscard]] Result<mode::operation::OperationReport> switch_to(database::Database& db, const Provider& provider);
// "apply": the provider's files; the pointer stays where it is.
[[nodiscard]] Result<mode::operation::OperationReport> reapply(database::Database& db, const Provider& provider);

}  // namespace vevodaz::services::provider::gemini_direct
