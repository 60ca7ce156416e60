// services::claude_account::snapshot WriteGate: the last question a write made under Claude Code's
// locks asks before it lands, and the staged write that asks it.
//
//   VZ_TRY_VOID(write_gated(path, bytes, 0600, held.gate()));   // renamed only while held is ours
//
// A holder stopped (or hung on a slow disk) in the middle of a write, past its locks' stale age,
// may find them broken and the files it was about to replace rewritten by another process: what
// it prepared is out of date by then. So every such write prepares all its bytes first and asks
// its gate only once nothing but the rename (or the removal, or the keychain command) is left;
// a gate that says no leaves the file as it is.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/core/error.h"

namespace vevodaz::services::claude_account::snapshot {

// Asked with the file a write is about to replace or remove (for a keychain item: its slot's
// credentials file), right before it does: success lets it go ahead; an error is returned as the
// write's, nothing changed. An empty gate always lets it go ahead.
using WriteGate = std::function<Result<void>(const std::filesystem::path& file)>;

// `gate(file)`; success when there is no gate.
[[nodiscard]] Result<void> ask(const WriteGate& gate, const std::filesystem::path& file);

// Writes `bytes` to `path` staged (`config::stage_write` with `mode`, no sync: missing parent
// directories made, a temporary file beside it), asks `gate` about `path` once the staged file is
// complete, and only then renames it over the file; a gate's error discards the staged file and is
// returned, the file untouched. Errors: the stage's, the gate's, the rename's.
[[nodiscard]] Result<void> write_gated(const std::filesystem::path& path, std::string_view bytes,
                                       std::optional<mode_t> mode, const WriteGate& gate);

}  // namespace vevodaz::services::claude_account::snapshot
