/*
 * Writes Grok Build's config file for a provider as one journalled write. run and write both end
 * in run_with_edits, which begins the write, gathers the steps for that single file and runs them
 * with the pending target. When there is a projection it also asks retired_tables for the names of
 * the tables the last provider had, which the new patch is given along with the projection.
 */
#include "engine/services/provider/grok/direct.h"

#include <boost/json/object.hpp>

#include "engine/core/proxy_placeholder.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/tomldoc/document.h"
#include "engine/mode/state.h"
#include "engine/tools/grok_config.h"

namespace vevodaz::services::provider::grok_direct {

using live::project::GrokConfigPatch;
using live::project::GrokProjection;
using mode::PendingTarget;
using mode::operation::OperationReport;

namespace {

bool is_official(const Provider& provider) { return provider.category && *provider.category == "official"; }

}  // namespace

Result<GrokProjection> projection(const Provider& provider) {
  return GrokProjection::of(provider.settings_config, is_official(provider));
}

Result<std::vector<std::string>> retired_tables(const std::filesystem::path& engine_dir, const Provider* previous) {
  VZ_TRY(auto written, mode::state::written(engine_dir, "grokbuild"));
  // A recorded list wins even if it is empty; the previous provider is consulted only when there
  // is no record.
  if (written) return written->tables;
  if (!previous || is_official(*previous)) return std::vector<std::string>{};
  // Official providers have already returned above, hence the fixed false.
  if (auto p = GrokProjection::of(previous->settings_config, false)) return p->written_tables();
  // A previous provider that does not project: the table its text selects, if any.
  const auto* root = previous->settings_config.if_object();
  const auto* config = root ? root->if_contains("config") : nullptr;
  // From here on, text that is missing, does not parse or selects nothing gives an empty list, not
  // an error, so a broken previous provider cannot block the write. A models.default of " fast "
  // gives the one name "fast".
  if (!config || !config->is_string()) return std::vector<std::string>{};
  auto doc = formats::tomldoc::Document::parse(config->get_string());
  if (!doc) return std::vector<std::string>{};
  const auto* def = doc->get({"models", "default"});
  const std::string* text = def ? def->as_string() : nullptr;
  if (!text) return std::vector<std::string>{};
  const std::string_view name = trim_unicode_whitespace(*text);
  if (name.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{std::string(name)};
}

Result<OperationReport> run_with_edits(database::Database& db, std::string_view op, const Provider* previous,
                                       const std::optional<GrokProjection>& projection, PendingTarget target,
                                       const editor_toml::TomlEdits* edits) {
  VZ_TRY(auto write, mode::operation::AppWrite::begin(db, "grokbuild"));
  std::optional<GrokConfigPatch> patch;
  if (projection) {
    // Set only with a projection; a write of edits alone passes the target on as the caller made
    // it.
    target.written = mode::Written{projection->written_tables(), {}};
    // Has to follow begin, since the engine directory comes from the write.
    VZ_TRY(auto retired, retired_tables(write.dir(), previous));
    patch = GrokConfigPatch::direct(*projection, std::move(retired), std::string(kProxyPlaceholderKey));
  }
  live::TomlSteps steps;
  // Added first so that the provider's patch works on the document as the edits left it.
  if (edits && !edits->changes.empty()) steps.add(*edits);
  if (patch) steps.add(*patch);
  std::vector<mode::operation::FileChange> files;
  // With no steps the file list stays empty and the run carries only the target.
  if (steps.size() > 0) files.push_back({live::LiveFile::private_file(grok_config::get_grok_config_path()), &steps});
  return write.run(op, files, std::move(target));
}

Result<OperationReport> run(database::Database& db, std::string_view op, const Provider* previous,
                            const std::optional<GrokProjection>& projection, PendingTarget target) {
  return run_with_edits(db, op, previous, projection, std::move(target), nullptr);
}

Result<OperationReport> write(database::Database& db, std::string_view op, const Provider* previous,
                              const Provider& provider, std::optional<std::string> id) {
  VZ_TRY(auto p, projection(provider));
  PendingTarget target;
  // Without an id the target stays empty and the current-provider pointer is not moved.
  if (id) target = PendingTarget::pointer_to(std::move(*id));
  return run_with_edits(db, op, previous, p, std::move(target), nullptr);
}

}  // namespace vevodaz::services::provider::grok_direct
