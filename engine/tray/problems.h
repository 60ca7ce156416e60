// The tray's problems and the feedback of the last action, as records and as menu lines.
//
//   TrayProblem problem = RoutingDown{.port = 15721};
//   problem_id(problem);                               // "nav:settings:routing"
//   problem_text(TrayTexts::for_language("en"), problem);
//   // "The routing service isn't running (port 15721)"
//   feedback_text(texts, {.kind = FeedbackKind::ProviderSwitched, .app = AppType::Codex, .name = "Relay"});
//
// Names and reasons are shortened for the menu (32 and 60 characters); the texts are the tray's own
// and are shown as written, never read as markup or mnemonics.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "engine/core/app_type.h"
#include "engine/tray/texts/tray_texts.h"

namespace vevodaz::tray {

// The routing service is not running while some shown tool is routed.
struct RoutingDown {
  std::uint16_t port = 0;  // the service's client port
  friend bool operator==(const RoutingDown&, const RoutingDown&) = default;
};

// Which routed mode a tool could not return to at start-up.
enum class ResumeMode : std::uint8_t { Routing = 0, Aggregation = 1 };

// A tool could not return to its routed mode at start-up and was left direct.
struct ResumeFailed {
  ResumeMode mode = ResumeMode::Routing;
  AppType app = AppType::Claude;
  friend bool operator==(const ResumeFailed&, const ResumeFailed&) = default;
};

// A provider switch of a tool failed.
struct SwitchFailed {
  std::string reason;
  AppType app = AppType::Claude;
  friend bool operator==(const SwitchFailed&, const SwitchFailed&) = default;
};

using TrayProblem = std::variant<RoutingDown, ResumeFailed, SwitchFailed>;

// `Failed`: an action of the menu could not be done (the switch failed, the provider is gone, the
// tool is busy switching); it is shown with the `switch_failed` text and the reason.
enum class FeedbackKind : std::uint8_t { ProviderSwitched = 0, DefaultProviderChanged = 1, ProjectApplied = 2, Failed = 3 };

// What the last action did, shown while it is fresh.
struct TrayFeedback {
  FeedbackKind kind = FeedbackKind::ProviderSwitched;
  AppType app = AppType::Claude;
  std::string name;  // the provider's or the project's name; for `Failed` the reason
  friend bool operator==(const TrayFeedback&, const TrayFeedback&) = default;
};

// The menu id of a problem: "nav:settings:routing", "nav:app:{tool}:attach", "nav:app:{tool}:failed".
std::string problem_id(const TrayProblem& problem);
// The problem's line in the given texts.
std::string problem_text(const TrayTexts& texts, const TrayProblem& problem);
// The feedback's line in the given texts.
std::string feedback_text(const TrayTexts& texts, const TrayFeedback& feedback);

}  // namespace vevodaz::tray
