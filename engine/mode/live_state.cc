#include "engine/mode/live_state.h"

#include <algorithm>
#include <iterator>

namespace vevodaz::mode {

std::optional<std::string> StackState::key_of(std::string_view provider_id) const {
  // `keys` is ordered by key bytes, so the first match is the smallest key.
  for (const auto& [key, id] : keys) {
    if (id == provider_id) return key;
  }
  return std::nullopt;
}

bool StackState::is_member(std::string_view provider_id) const {
  return std::find(members.begin(), members.end(), provider_id) != members.end();
}

void AppLiveState::set_mode_state(ModeState state) {
  mode = state.mode;
  attached = state.attached;
  proxy_route = std::move(state.proxy_route);
  contract = std::move(state.contract);
}

bool AppLiveState::is_empty() const {
  return !pending && !written && stack.is_empty() && !mode && !attached && !proxy_route && !contract &&
         extra.empty();
}

void LiveState::drop_empty_apps() { std::erase_if(apps, [](const auto& entry) { return entry.second.is_empty(); }); }

}  // namespace vevodaz::mode
