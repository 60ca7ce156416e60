/*
 * Tells from a provider's promotion key, or failing that its name, whether it is Google's own
 * Gemini sign-in.
 */
#include "engine/services/provider/gemini/auth.h"

#include <string>

namespace vevodaz::services::provider::gemini_auth {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_google_official_gemini(const Provider& provider) {
  // A key other than the two below settles nothing, and the name then decides.
  if (provider.meta && provider.meta->partner_promotion_key) {
    const std::string key = ascii_lower(*provider.meta->partner_promotion_key);
    if (key == "packycode") return false;
    if (key == "google-official") return true;
  }
  const std::string name = ascii_lower(provider.name);
  // The space matters: "Google Gemini" matches, "Googler" does not.
  return name == "google" || (name.size() > 6 && name.starts_with("google "));
}

}  // namespace vevodaz::services::provider::gemini_auth
