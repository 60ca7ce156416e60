// services::provider::copilot_direct: the one test the provider service needs of a GitHub Copilot
// CLI provider.
//
//   if (copilot_direct::is_official(provider)) { /* the GitHub sign-in card: no catalog entry */ }
#pragma once

#include "engine/core/provider.h"

namespace vevodaz::services::provider::copilot_direct {

// The official GitHub sign-in card: category "official", or settings without a "provider" object
// of its own.
bool is_official(const Provider& provider);

}  // namespace vevodaz::services::provider::copilot_direct
