#include "engine/deeplink/import.h"

#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/core/app_type.h"
#include "engine/core/log.h"
#include "engine/core/provider.h"
#include "engine/core/redact.h"
#include "engine/core/unicode_text.h"
#include "engine/core/uuid.h"
#include "engine/database/database.h"
#include "engine/deeplink/merge.h"
#include "engine/deeplink/provider.h"
#include "engine/deeplink/utils.h"
#include "engine/mode/operation.h"
#include "engine/services/provider/endpoints.h"
#include "engine/services/provider/provider_service.h"
#include "engine/tools/modules.h"

namespace vevodaz::deeplink {
namespace {

using services::provider::ProviderService;

constexpr std::string_view kLogTarget = "deeplink::import";

// The 32 hexadecimal digits of a random version-4 UUID, without hyphens.
std::string uuid_hex() {
  std::string out;
  for (char c : new_uuid_v4()) {
    if (c != '-') out += c;
  }
  return out;
}

// The endpoint text split at ",", pieces trimmed, empty pieces dropped.
std::vector<std::string> endpoint_list(std::string_view endpoint) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = endpoint.find(',');
    const std::string_view piece = trim_unicode_whitespace(endpoint.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    endpoint.remove_prefix(comma + 1);
  }
  return out;
}

bool is_letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool empty_text(const std::optional<std::string>& v) { return !v || v->empty(); }

// How step 12 stores the provider and whether it is switched to afterwards.
struct StorePlan {
  bool write_to_tool = false;  // `add` with the flag set (else add_without_switching / flag clear)
  bool use_add = false;
  bool switch_after = false;
};

StorePlan store_plan(AppType app, std::optional<bool> enabled) {
  if (spec(app).additive) {
    // A catalog tool writes its entry unless the link clears `enabled`; it is never switched.
    const bool write = enabled.value_or(true);
    return {.write_to_tool = write, .use_add = true, .switch_after = false};
  }
  const bool set = enabled.value_or(false);
  if (!set) return {.write_to_tool = false, .use_add = false, .switch_after = false};
  // Antigravity is stored like a direct tool but never switched.
  return {.write_to_tool = true, .use_add = true, .switch_after = app != AppType::Agy};
}

// After a refused switch to a just-imported provider: the row goes again, so the refusal leaves
// the tool's providers as they were. A row the tool was switched to after all, or one an unfinished
// journalled write still names, stays for that write's recovery to settle.
void forget_refused(const AppState& state, AppType app, const std::string& id) {
  if (mode::operation::has_pending(as_str(app))) return;
  auto current = state.db->get_current_provider(app);
  if (!current || *current == id) return;
  if (auto removed = state.db->delete_provider(app, id); !removed) {
    log::get(kLogTarget)->warn("Failed to remove the refused provider '{}' of {}: {}", id, app,
                               removed.error().to_string());
  }
}

}  // namespace

std::string provider_name_slug(std::string_view name) {
  std::string out;
  bool pending_dash = false;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      pending_dash = !out.empty();
      continue;
    }
    if (pending_dash) out += '-';
    pending_dash = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out.empty() ? std::string("provider") : out;
}

namespace {

// The name reduced to Unicode letters, digits, "-" and "_", fully lower-cased.
std::string id_stem(std::string_view name) {
  std::string kept;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;  // an invalid byte is neither a letter nor a digit
    if (c == '-' || c == '_' || is_letter_or_digit(c)) kept.append(name.substr(start, i - start));
  }
  return unicode_lower(kept);
}

std::int64_t millis_of(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.utc_now().time_since_epoch()).count();
}

// `timestamped_provider_id`, moved on by a millisecond at a time past every id the tool already
// has, so a second import of one name within the same millisecond adds a row instead of replacing
// the first one.
Result<std::string> free_timestamped_id(const AppState& state, AppType app, std::string_view name, const Clock& clock) {
  const std::string stem = id_stem(name);
  for (std::int64_t millis = millis_of(clock);; ++millis) {
    std::string id = fmt::format("{}-{}", stem, millis);
    VZ_TRY(bool taken, state.db->provider_exists(id, app));
    if (!taken) return id;
  }
}

}  // namespace

std::string timestamped_provider_id(std::string_view name, const Clock& clock) {
  return fmt::format("{}-{}", id_stem(name), millis_of(clock));
}

void namespace_kimi_models(boost::json::value& settings, std::string_view provider_id) {
  auto* object = settings.if_object();
  if (!object) return;
  auto* models = object->if_contains("models");
  if (!models || !models->is_object()) return;
  boost::json::object renamed;
  renamed.reserve(models->as_object().size());
  for (auto& [key, value] : models->as_object()) {
    renamed.emplace(fmt::format("{}/{}", provider_id, std::string_view(key)), std::move(value));
  }
  *models = std::move(renamed);
}

Result<std::string> copilot_link_provider_id(const AppState& state, std::string_view name) {
  std::string base = provider_name_slug(name);
  // The slug is ASCII, so a byte cut never splits a character.
  if (base.size() > 56) base.resize(56);
  while (!base.empty() && base.back() == '-') base.pop_back();

  const tools::CopilotModule& copilot = *tools::of(state).copilot;
  auto is_free = [&](const std::string& key) -> Result<bool> {
    VZ_TRY(bool in_database, state.db->provider_exists(key, AppType::Copilot));
    if (in_database) return false;
    VZ_TRY(bool in_file, copilot.provider_key_exists(key));
    return !in_file;
  };
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
    VZ_TRY(bool free, is_free(candidate));
    if (free) return candidate;
  }
  return fmt::format("{}-{}", base, uuid_hex());
}

Result<std::string> import_provider_from_deeplink(const AppState& state, DeepLinkImportRequest request,
                                                  const Clock& clock) {
  if (request.resource != "provider") {
    return std::unexpected(invalid_link(fmt::format("Expected provider resource, got '{}'", request.resource)));
  }
  VZ_TRY(request, parse_and_merge_config(request));

  if (!request.app) return std::unexpected(invalid_link("Missing 'app' field for provider"));
  if (*request.app != "copilot") {
    if (!request.api_key) {
      return std::unexpected(invalid_link("API key is required (either in URL or config file)"));
    }
    if (request.api_key->empty()) return std::unexpected(invalid_link("API key cannot be empty"));
  }
  if (!request.endpoint) {
    return std::unexpected(invalid_link("Endpoint is required (either in URL or config file)"));
  }
  const std::vector<std::string> endpoints = endpoint_list(*request.endpoint);
  if (endpoints.empty()) return std::unexpected(invalid_link("Endpoint cannot be empty"));

  if (empty_text(request.homepage)) {
    std::optional<std::string> inferred = infer_homepage_from_endpoint(endpoints.front());
    if (!inferred) {
      return std::unexpected(invalid_link("Homepage is required (either in URL or config file)"));
    }
    request.homepage = std::move(inferred);
  }
  if (!request.name) return std::unexpected(invalid_link("Missing 'name' field for provider"));

  auto parsed_app = parse_app_type(*request.app);
  if (!parsed_app) return std::unexpected(invalid_link(fmt::format("Invalid app type: {}", *request.app)));
  const AppType app = *parsed_app;

  VZ_TRY(Provider provider, build_provider_from_request(app, request));

  switch (app) {
    case AppType::OpenCode:
    case AppType::Mcode:
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Omp:
      provider.id = fmt::format("{}-{}", provider_name_slug(*request.name), uuid_hex());
      break;
    case AppType::Copilot: {
      VZ_TRY(std::string key, copilot_link_provider_id(state, *request.name));
      provider.id = std::move(key);
      break;
    }
    default: {
      VZ_TRY(std::string id, free_timestamped_id(state, app, *request.name, clock));
      provider.id = std::move(id);
      break;
    }
  }
  if (app == AppType::Kimi) namespace_kimi_models(provider.settings_config, provider.id);

  // Nothing has been stored up to here; from here on the provider exists.
  const std::string id = provider.id;
  const StorePlan plan = store_plan(app, request.enabled);
  if (plan.use_add) {
    VZ_TRY(bool added, ProviderService::add(state, app, std::move(provider), plan.write_to_tool));
    (void)added;
  } else {
    VZ_TRY(bool added, ProviderService::add_without_switching(state, app, std::move(provider)));
    (void)added;
  }

  for (std::size_t i = 1; i < endpoints.size(); ++i) {
    const std::string url = services::provider::endpoints::clean_endpoint_url(endpoints[i]);
    if (url.empty()) continue;
    if (auto added = services::provider::endpoints::add_custom_endpoint(state, app, id, url); !added) {
      log::get(kLogTarget)->warn("Failed to add custom endpoint '{}': {}",
                                 redact_url_for_log_with_secrets(url, std::span<const std::string>()),
                                 added.error().to_string());
    }
  }

  if (plan.switch_after) {
    auto switched = ProviderService::switch_provider(state, app, id);
    if (!switched) {
      forget_refused(state, app, id);
      return std::unexpected(std::move(switched).error());
    }
    log::get(kLogTarget)->info("Provider '{}' set as current for {}", id, app);
  }
  return id;
}

}  // namespace vevodaz::deeplink
