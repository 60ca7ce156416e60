/*
 * Turns the outcome of a tool's lookup into one JSON object, with a branch each for a failed
 * lookup, nothing written and a found entry; all three set the same six keys.
 */
#include "tool-config/host.h"

#include <boost/json/object.hpp>

namespace vevodaz::tool_config::host {

boost::json::value status_of(Tool tool, const ToolResult<std::optional<Written>>& written, bool installed) {
  boost::json::object status;
  // boost::json::object keeps insertion order, so these assignments fix the key order the header
  // promises.
  status["tool"] = wire_name(tool);
  status["installed"] = installed;
  if (!written) {
    status["state"] = "unavailable";
    status["inUse"] = false;
    status["note"] = nullptr;
    status["error"] = written.error().to_wire();
  } else if (!*written) {
    status["state"] = "not_connected";
    status["inUse"] = false;
    status["note"] = nullptr;
    status["error"] = nullptr;
  } else {
    const Written& w = **written;
    status["state"] = "connected";
    status["inUse"] = w.in_use;
    status["note"] = w.note ? boost::json::value(*w.note) : boost::json::value(nullptr);
    status["error"] = nullptr;
  }
  return status;
}

}  // namespace vevodaz::tool_config::host
