#include "tool-config/error.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace vevodaz::tool_config {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Escapes one name the way a debug list shows it: quote, backslash, the usual control escapes,
// and every other control character (C0, DEL, C1) as \u{hex}.
void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_string(out, names[i]);
  }
  out += ']';
  return out;
}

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
  wire["code"] = code();
  wire["message"] = message();
  if (const auto* c = as<Conflict>()) {
    boost::json::array models;
    for (const auto& m : c->models) models.emplace_back(m);
    wire["models"] = std::move(models);
  }
  return wire;
}

}  // namespace vevodaz::tool_config
