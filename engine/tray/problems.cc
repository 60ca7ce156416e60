/*
 * Turns problem and feedback records into menu ids and finished lines. Each problem is dispatched
 * on its variant alternative, and a failed action takes the same path as a failed switch, so both
 * read alike.
 */
#include "engine/tray/problems.h"

#include <fmt/format.h>

namespace vevodaz::tray {
namespace {

// Inherits the call operator of each lambda, so overload resolution picks the one for the held
// alternative. An alternative without a matching lambda stops compilation.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string problem_id(const TrayProblem& problem) {
  return std::visit(Overload{[](const RoutingDown&) { return std::string("nav:settings:routing"); },
                             [](const ResumeFailed& p) { return fmt::format("nav:app:{}:attach", as_str(p.app)); },
                             [](const SwitchFailed& p) { return fmt::format("nav:app:{}:failed", as_str(p.app)); }},
                    problem);
}

std::string problem_text(const TrayTexts& texts, const TrayProblem& problem) {
  return std::visit(
      Overload{[&](const RoutingDown& p) { return fill(texts.routing_down, {{"port", std::to_string(p.port)}}); },
               [&](const ResumeFailed& p) {
                 const std::string_view mode = p.mode == ResumeMode::Aggregation ? texts.stack_name : texts.routing_name;
                 return fill(texts.resume_failed, {{"app", app_display_name(p.app)}, {"mode", mode}});
               },
               [&](const SwitchFailed& p) {
                 // The limit counts the ellipsis: a reason of 80 characters keeps 59.
                 return fill(texts.switch_failed,
                             {{"app", app_display_name(p.app)}, {"reason", truncate_chars(p.reason, 60)}});
               }},
      problem);
}

std::string feedback_text(const TrayTexts& texts, const TrayFeedback& feedback) {
  // For `Failed`, `name` holds the reason, so it gets the limit of 60 and not the 32 for names.
  if (feedback.kind == FeedbackKind::Failed) {
    return problem_text(texts, SwitchFailed{.reason = feedback.name, .app = feedback.app});
  }
  // The starting text serves `ProviderSwitched`; a new kind without its own line below would be
  // shown as a switch.
  std::string_view text = texts.switched_restart;
  if (feedback.kind == FeedbackKind::DefaultProviderChanged) text = texts.default_changed_restart;
  if (feedback.kind == FeedbackKind::ProjectApplied) text = texts.project_applied;
  return fill(text, {{"app", app_display_name(feedback.app)}, {"name", truncate_chars(feedback.name, 32)}});
}

}  // namespace vevodaz::tray
