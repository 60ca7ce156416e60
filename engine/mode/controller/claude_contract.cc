// The Claude Code proxy form and its contract (controller.h).
#include <algorithm>
#include <array>
#include <limits>

#include "engine/core/provider_kind.h"
#include "engine/mode/contract.h"
#include "engine/mode/controller/controller.h"

namespace vevodaz::mode::controller {
namespace {

namespace json = boost::json;
using live::project::ClaudeProjection;

constexpr std::string_view kMaxContext = "CLAUDE_CODE_MAX_CONTEXT_TOKENS";

bool iequals_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The placeholder goes under "ANTHROPIC_API_KEY" only for a GitHub Copilot sign-in whose options ask
// for that field; every other provider gets it under "ANTHROPIC_AUTH_TOKEN".
live::project::claude::KeyField key_field_of(const Provider& provider) {
  if (provider.uses_managed_account_auth() && ProviderKind::of(provider) == ProviderKind::GithubCopilot &&
      provider.meta && provider.meta->api_key_field &&
      iequals_ascii(*provider.meta->api_key_field, "ANTHROPIC_API_KEY")) {
    return live::project::claude::KeyField::ApiKey;
  }
  return live::project::claude::KeyField::AuthToken;
}

// Sets `name` in place when present, else appends it (boost::json::object keeps insertion order).
void put(json::object& map, std::string_view name, json::value value) {
  if (auto* existing = map.if_contains(name)) {
    *existing = std::move(value);
  } else {
    map.emplace(name, std::move(value));
  }
}

bool in_state(const json::value* value, SwitchValue wanted) {
  return value != nullptr && env_switch_on(*value) == wanted;
}

void publish_models(ClaudeProjection& form, const std::vector<stack::StackModel>& models) {
  json::array options;
  for (const auto& m : models) {
    json::object option;
    option["model"] = m.id;
    option["label"] = m.display_name;
    option["description"] = m.description;
    options.push_back(std::move(option));
  }
  json::object picker;
  picker["replaceBuiltInOptions"] = true;
  picker["options"] = std::move(options);
  put(form.top, "modelPicker", std::move(picker));

  form.exclusive.stable_erase(kMaxContext);
  std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
  bool any = false;
  for (const auto& m : models) {
    if (m.one_m) continue;
    any = true;
    smallest = std::min(smallest, m.context_window);
  }
  if (any && smallest != 200000) form.exclusive.emplace(kMaxContext, std::to_string(smallest));
}

// Disabling switches reach the aggregated form when any member sets them, enabling ones survive
// only when every member sets them, and the automatic-mode server goes off when any member turns it off.
void merge_member_switches(ClaudeProjection& form, const std::vector<Provider>& members) {
  std::vector<json::object> exclusives;
  exclusives.reserve(members.size());
  for (const auto& member : members) exclusives.push_back(ClaudeProjection::of(member.settings_config).exclusive);

  constexpr std::array<std::pair<std::string_view, SwitchValue>, 3> any_member = {{
      {"CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS", SwitchValue::On},
      {"CLAUDE_CODE_DISABLE_ARTIFACT", SwitchValue::On},
      {"CLAUDE_CODE_AUTO_MODE_SERVER", SwitchValue::Off},
  }};
  for (const auto& [name, wanted] : any_member) {
    if (in_state(form.exclusive.if_contains(name), wanted)) continue;
    for (const auto& exclusive : exclusives) {
      if (const auto* value = exclusive.if_contains(name); in_state(value, wanted)) {
        put(form.exclusive, name, *value);
        break;
      }
    }
  }
  constexpr std::array<std::string_view, 3> every_member = {
      "ENABLE_TOOL_SEARCH", "CLAUDE_CODE_ALWAYS_ENABLE_EFFORT", "CLAUDE_CODE_ENABLE_FINE_GRAINED_TOOL_STREAMING"};
  for (std::string_view name : every_member) {
    const bool all_on = std::ranges::all_of(
        exclusives, [&](const json::object& exclusive) { return in_state(exclusive.if_contains(name), SwitchValue::On); });
    if (!all_on) form.exclusive.stable_erase(name);
  }
}

}  // namespace

ClaudeForm claude_contract(const Provider& provider, std::string_view origin,
                           const std::vector<stack::StackModel>& models,
                           const std::optional<stack::StackModel>& route_default,
                           const std::vector<Provider>& members) {
  const ClaudeProjection projection = ClaudeProjection::of(provider.settings_config);
  std::optional<live::project::claude::StackMember> default_member;
  if (route_default) default_member = live::project::claude::StackMember{route_default->id, route_default->display_name};
  ClaudeForm out;
  out.form = live::project::claude::proxy_projection(projection, provider.name, origin, key_field_of(provider),
                                                     default_member);
  if (!models.empty()) publish_models(out.form, models);
  if (!members.empty()) merge_member_switches(out.form, members);
  out.contract = contract::claude(out.form);
  return out;
}

}  // namespace vevodaz::mode::controller
