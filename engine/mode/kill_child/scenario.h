// The journalled write the kill tests interrupt, shared by the child program and the tests: three
// files of Codex under <home>/tool, switched between two states. State A is where a home starts;
// state B is what a forward write plans. Going forward replaces config.toml, creates auth.json and
// removes catalog.json, and commits pointer "p-new", mode proxy (attached, routed to "p-new");
// going back does the opposite and commits pointer "p-old", mode direct.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mode/live_state.h"

namespace vevodaz::mode::kill_scenario {

inline constexpr std::string_view kApp = "codex";
inline constexpr std::string_view kOldProvider = "p-old";
inline constexpr std::string_view kNewProvider = "p-new";

struct FileVersions {
  std::string_view name;
  std::optional<std::string_view> a;  // none: absent in state A
  std::optional<std::string_view> b;
};

inline constexpr FileVersions kFiles[] = {
    {"config.toml", "model = \"old\"\n", "model = \"new\"\n"},  // replaced
    {"auth.json", std::nullopt, "{\"OPENAI_API_KEY\":\"sk-new\"}"},  // created
    {"catalog.json", "[\"old-model\"]", std::nullopt},  // removed
};

inline std::filesystem::path tool_dir(const std::filesystem::path& home) { return home / "tool"; }

// The target that a write towards state B (forward) or A commits.
inline PendingTarget target_of(bool forward) {
  PendingTarget t = PendingTarget::pointer_to(std::string(forward ? kNewProvider : kOldProvider));
  ModeState ms;
  ms.mode = forward ? Mode::Proxy : Mode::Direct;
  ms.attached = forward;
  if (forward) ms.proxy_route = std::string(kNewProvider);
  t.state = ms;
  return t;
}

}  // namespace vevodaz::mode::kill_scenario
