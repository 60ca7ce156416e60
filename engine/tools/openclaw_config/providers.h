// OpenClaw's provider catalog (`models.providers`, keyed by provider id) and its agent defaults
// (`agents.defaults`), read from and written to "openclaw.json".
//
//   VZ_TRY(auto providers, openclaw_config::get_providers());              // file order
//   VZ_TRY(auto outcome, openclaw_config::set_typed_provider("p1", entry));
//   VZ_TRY(auto defaults, openclaw_config::get_agents_defaults());         // none: no section
//
// A provider write rewrites only the root member "models", a defaults write only "agents"; the
// rest of the file keeps its bytes (document.h). Each write computes its section from the same
// text the save checks the file against, so a change made by another program meanwhile fails the
// write ("OpenClaw config changed on disk. Please reload and try again.") instead of being lost.
// A configuration whose root is not an object reads as empty, and every write to it fails with
// "OpenClaw config root must be a JSON5 object". Read and rewrite errors are document.h's.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/clock.h"
#include "engine/core/error.h"
#include "engine/tools/openclaw_config/document.h"
#include "engine/tools/openclaw_config/records.h"

namespace vevodaz::openclaw_config {

// `models.providers` in file order; empty when there is no such object.
[[nodiscard]] Result<boost::json::object> get_providers();

// Puts `value` under `models.providers.<id>`: an existing entry is replaced where it stands, a new
// one goes last. A missing "models" starts as {"mode": "merge", "providers": {}}; a "models" or
// "providers" that is not an object is replaced by one in its place.
[[nodiscard]] Result<OpenClawWriteOutcome> set_provider(std::string_view id, const boost::json::value& value,
                                                        const Clock& clock = Clock::system());
// `set_provider` with the record's JSON form.
[[nodiscard]] Result<OpenClawWriteOutcome> set_typed_provider(std::string_view id, const OpenClawProviderConfig& config,
                                                              const Clock& clock = Clock::system());
// Takes `models.providers.<id>` out (the last entry moves into its place). An id that is not there
// writes nothing and makes no backup.
[[nodiscard]] Result<OpenClawWriteOutcome> remove_provider(std::string_view id, const Clock& clock = Clock::system());

// `agents.defaults` as the typed record; none when absent. A value that does not read as the record
// fails with "Failed to parse agents.defaults: {}".
[[nodiscard]] Result<std::optional<OpenClawAgentsDefaults>> get_agents_defaults();
// Makes `defaults` (without any "timeout" key) the whole of `agents.defaults`; the other members of
// "agents" stay. A missing or non-object "agents" becomes an object.
[[nodiscard]] Result<OpenClawWriteOutcome> set_agents_defaults(const OpenClawAgentsDefaults& defaults,
                                                               const Clock& clock = Clock::system());

}  // namespace vevodaz::openclaw_config
