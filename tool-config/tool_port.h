// ToolPort: the desktop shell's view of the tool-access layer. The shell holds exactly one, behind
// one mutex, and calls it on blocking workers; it turns a `ToolConfigError` into its wire object
// (`ToolConfigError::to_wire`) as the command's error.
//
//   std::unique_ptr<ToolPort> port = std::move(opened.config);
//   boost::json::value statuses = port->read_statuses();      // 17 status objects, never fails
//   if (auto r = port->run_disconnect("vs-code"); !r) reply_error(r.error().to_wire());
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "tool-config/error.h"

namespace vevodaz::tool_config {

class ToolPort {
 public:
  virtual ~ToolPort() = default;
  // Imports the service's connection into the tool the plan names.
  [[nodiscard]] virtual ToolResult<void> run_apply(const boost::json::value& plan) = 0;
  // The JSON array of status objects, one per tool in `Tool` order.
  virtual boost::json::value read_statuses() = 0;
  // Reads what `read_statuses` may otherwise wait on for many seconds (Codex's built-in model list,
  // which takes running the Codex program), so that it finds it ready. Called without the lock the
  // shell holds around the other calls, so a status refresh never holds up an import or a
  // disconnect; safe beside any of them. Nothing by default.
  virtual void prepare_statuses() {}
  // Removes the connection from the tool with this wire name (exact bytes).
  [[nodiscard]] virtual ToolResult<void> run_disconnect(std::string_view tool) = 0;
  // Resumes the local route that was active when the application last ran: true when one was
  // resumed, false when there was none.
  [[nodiscard]] virtual ToolResult<bool> run_resume_local_route() = 0;
};

}  // namespace vevodaz::tool_config
