/*
 * Gives a ToolConfigError its outward forms: a code to match on, a text to show, and a JSON object
 * made from both. The code and the text each come from a visit of the variant in `value_`, with
 * one lambda per alternative, and the JSON form calls those two methods instead of repeating them.
 * Tool names go through `display_name`, and lists of names through the JSON helpers' escaping.
 */
#include "tool-config/error.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/formats/json/helpers.h"

namespace vevodaz::tool_config {
namespace {

// Merges the call operators of several lambdas into one visitor, so overload resolution picks the
// lambda for the alternative held. The visitors below have no catch-all, so an alternative added
// to the variant fails to compile until both handle it.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the lambdas' types, which have no names to spell out as template arguments.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string debug_list(const std::vector<std::string>& names) { return formats::json::debug_list(names); }

// The mapping is many to one: Library, DidNot and Failed share "tool_config_failed", so telling
// them apart takes `is` or `as`. The views point at string literals and outlive the error.
std::string_view ToolConfigError::code() const {
  return std::visit(Overload{
                        [](const Library&) { return std::string_view("tool_config_failed"); },
                        [](const DidNot&) { return std::string_view("tool_config_failed"); },
                        [](const Unreadable&) { return std::string_view("tool_config_unreadable"); },
                        [](const ModelRequired&) { return std::string_view("model_required"); },
                        [](const NothingToSwitchTo&) { return std::string_view("nothing_to_switch_to"); },
                        [](const NotRunning&) { return std::string_view("tool_not_running"); },
                        [](const Conflict&) { return std::string_view("tool_conflict"); },
                        [](const InvalidPlan&) { return std::string_view("invalid_plan"); },
                        [](const Unsupported&) { return std::string_view("tool_unsupported"); },
                        [](const RouteFailed&) { return std::string_view("local_route_failed"); },
                        [](const Failed&) { return std::string_view("tool_config_failed"); },
                    },
                    value_);
}

std::string ToolConfigError::message() const {
  return std::visit(
      Overload{
          [](const Library& e) { return "tool library: " + e.error.to_string(); },
          [](const DidNot& e) { return "the tool library did not " + e.phrase; },
          [](const Unreadable& e) {
            return fmt::format("the tool library could not read {}'s config: {}", display_name(e.tool), e.reason);
          },
          [](const ModelRequired& e) { return fmt::format("{} needs a model", display_name(e.tool)); },
          [](const NothingToSwitchTo& e) {
            return fmt::format("{} uses this provider and has no other to switch to", display_name(e.tool));
          },
          [](const NotRunning& e) {
            return fmt::format("{} is not running, and only it can take the change", display_name(e.tool));
          },
          [](const Conflict& e) {
            return fmt::format("{} already has models of these names that vantrel did not write: {}",
                               display_name(e.tool), debug_list(e.models));
          },
          [](const InvalidPlan& e) { return "the import plan has no usable `" + e.key + "`"; },
          [](const Unsupported& e) { return fmt::format("{} has no writer yet", display_name(e.tool)); },
          [](const RouteFailed& e) { return "the local route: " + e.message; },
          [](const Failed& e) { return e.message; },
      },
      value_);
}

boost::json::value ToolConfigError::to_wire() const {
  boost::json::object wire;
  // The object keeps insertion order, so the order of these assignments is the key order on the
  // wire.
  wire["code"] = code();
  wire["message"] = message();
  // Tests the alternative, not the list: a conflict with no names still sends an empty "models"
  // array.
  if (const auto* c = as<Conflict>()) {
    boost::json::array models;
    for (const auto& m : c->models) models.emplace_back(m);
    wire["models"] = std::move(models);
  }
  return wire;
}

}  // namespace vevodaz::tool_config
