/*
 * Tells whether a provider counts as official: its category says so, or its settings hold no
 * "provider" object, as when they are no object themselves.
 */
#include "engine/services/provider/copilot_direct.h"

#include <boost/json/object.hpp>

namespace vevodaz::services::provider::copilot_direct {

bool is_official(const Provider& provider) {
  if (provider.category && *provider.category == "official") return true;
  const auto* root = provider.settings_config.if_object();
  const auto* card = root ? root->if_contains("provider") : nullptr;
  return !card || !card->is_object();
}

}  // namespace vevodaz::services::provider::copilot_direct
