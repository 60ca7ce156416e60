/*
 * Cleans an endpoint URL and stores it for a provider, turning away one that has nothing left
 * after cleaning.
 */
#include "engine/services/provider/endpoints.h"

#include "engine/core/unicode_text.h"
#include "engine/database/database.h"

namespace vevodaz::services::provider::endpoints {

std::string clean_endpoint_url(std::string_view url) {
  std::string_view text = trim_unicode_whitespace(url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

Result<void> add_custom_endpoint(const AppState& state, AppType app, std::string_view provider_id,
                                 std::string_view url) {
  std::string cleaned = clean_endpoint_url(url);
  if (cleaned.empty()) {
    return std::unexpected(AppError::localized("provider.endpoint.url_required", "URL 不能为空", "URL cannot be empty"));
  }
  return state.db->add_custom_endpoint(app, provider_id, cleaned);
}

}  // namespace vevodaz::services::provider::endpoints
