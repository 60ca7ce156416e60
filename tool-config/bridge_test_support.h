// What the page-bridge tests of the tools share: JSON in and out, and one tool's status as the
// page reads it.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "tool-config/tool_config.h"

namespace vevodaz::tool_config::bridge_test {

inline boost::json::value json(std::string_view text) { return *formats::json::parse(text); }
inline std::string compact(const boost::json::value& v) { return *formats::json::write_compact(v); }

// The status entry of `tool` among all the statuses; empty when it is not there.
inline boost::json::object status(ToolConfig& config, std::string_view tool) {
  const boost::json::value all = config.statuses();
  for (const auto& s : all.as_array()) {
    if (s.at("tool").as_string() == tool) return s.as_object();
  }
  return {};
}

}  // namespace vevodaz::tool_config::bridge_test
