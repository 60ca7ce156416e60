// The thin forwarders of commands::provider, commands::hermes and commands::openclaw.
#include "engine/commands/hermes.h"
#include "engine/commands/openclaw.h"
#include "engine/commands/provider.h"

#include <utility>

#include "engine/tools/modules.h"

namespace vevodaz::commands {
namespace {

// The keys of a provider map, copied, in the map's (the file's) order.
Result<std::vector<std::string>> keys_of(Result<tools::ProviderMap> providers) {
  // The error has to leave before the map is dereferenced below; it is moved out as it came, so
  // key and text survive.
  if (!providers) return std::unexpected(std::move(providers).error());
  std::vector<std::string> ids;
  ids.reserve(providers->size());
  // The ids must own their text: the map belongs to this function's parameter and is gone after
  // the return. An empty map gives an empty list, which is a success.
  for (const auto& entry : *providers) ids.emplace_back(entry.key());
  return ids;
}

}  // namespace

namespace provider {

// There are three outcomes: an error when the read fails, an empty optional when no default is
// set, else the model.
Result<std::optional<std::string>> get_opencode_default_model(const AppState& state) {
  return tools::of(state).opencode->get_default_model();
}

// The module's result is returned directly, so a failed write reaches the caller.
Result<void> set_opencode_default_model(const AppState& state, std::string model) {
  return tools::of(state).opencode->set_default_model(model);
}

Result<std::vector<std::string>> get_opencode_live_provider_ids(const AppState& state) {
  // The read result goes into keys_of unchecked, because keys_of itself passes a failed read on.
  return keys_of(tools::of(state).opencode->get_providers());
}

}  // namespace provider

namespace hermes {

Result<std::vector<std::string>> get_hermes_live_provider_ids(const AppState& state) {
  return keys_of(tools::of(state).hermes->get_providers());
}

}  // namespace hermes

namespace openclaw {

// As with OpenCode's default model, an empty optional means that nothing is set, which callers
// must keep apart from an error.
Result<std::optional<boost::json::value>> get_openclaw_agents_defaults(const AppState& state) {
  return tools::of(state).openclaw->get_agents_defaults();
}

Result<void> set_openclaw_agents_defaults(const AppState& state, boost::json::value defaults) {
  return tools::of(state).openclaw->set_agents_defaults(defaults);
}

Result<std::vector<std::string>> get_openclaw_live_provider_ids(const AppState& state) {
  return keys_of(tools::of(state).openclaw->get_providers());
}

}  // namespace openclaw
}  // namespace vevodaz::commands
