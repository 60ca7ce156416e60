// opencode: the tools' configuration directories as the engine gives them, and taking a default
// model of ours back out of OpenCode's configuration without disturbing the rest of the file.
//
//   VZ_TRY(std::string dir, opencode::config_dir(AppType::OpenCode));   // "~/.config/opencode"
//   VZ_TRY_VOID(opencode::clear_default_model(state, "vantrel/gpt-5"));  // only when it is exactly that
//
// OpenCode's file is "opencode.jsonc" in its directory when that exists, else "opencode.json";
// its top-level "model" holds the default as "<provider>/<model>". The removal edits the text:
// only the property (with the comma or the line that goes with it) leaves, comments and layout
// stay. Afterwards the engine is asked whether OpenCode still has a default model; if it does (or
// cannot say), the text read is written back and the removal fails. A file this scanner cannot
// follow is never touched: the user is asked to remove the property by hand.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/app_state.h"
#include "engine/core/app_type.h"
#include "tool-config/error.h"

namespace vevodaz::tool_config::opencode {

// The configuration directory of `app` as the engine's `commands::config::app_config_dir` gives
// it, as UTF-8 (invalid sequences replaced). Error: `Failed` "vevodaz could not give <kind>'s
// config directory: <the engine's text>".
[[nodiscard]] ToolResult<std::string> config_dir(AppType app);

// Removes OpenCode's top-level "model" when its value is exactly `model`. A missing file succeeds
// without writing. Errors: `Library` with AppError::io naming the file (its existence or its text
// could not be read), or the write's error; `Failed` "OpenCode's config in <path> is written in a
// way we cannot read; the file was not changed, remove the top-level `model` property by hand";
// the engine's errors as `Library`; `DidNot` "clear OpenCode's default model" when the engine
// still sees a default afterwards (the file then holds its old text again).
[[nodiscard]] ToolResult<void> clear_default_model(const AppState& state, std::string_view model);

// The text when it holds no backslash; none otherwise.
std::optional<std::string> unescaped(std::string_view text);

// The bytes [begin, end) of `text` whose removal takes the top-level "model": `model` property
// out, or none when the scanner finds no such property it can remove safely. Exposed for tests.
struct Removal {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Removal&, const Removal&) = default;
};
std::optional<Removal> find_default_model(std::string_view text, std::string_view model);

}  // namespace vevodaz::tool_config::opencode
