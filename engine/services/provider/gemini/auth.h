// services::provider::gemini_auth: whether a Gemini provider is Google's own sign-in (Gemini CLI's
// OAuth), which projects as "oauth-personal" and is validated without asking for a key.
//
//   bool official = provider.category == "official" || gemini_auth::is_google_official_gemini(provider);
#pragma once

#include "engine/core/provider.h"

namespace vevodaz::services::provider::gemini_auth {

// The partner promotion key decides first ("packycode": no, "google-official": yes, ASCII case
// ignored); otherwise a name that is "google", or "google " followed by more, in any ASCII case.
bool is_google_official_gemini(const Provider& provider);

}  // namespace vevodaz::services::provider::gemini_auth
