// services::claude_account::snapshot WriteGate: the last question a write made under Claude Code's
// locks asks before it lands, and the staged writes and removals that ask it.
//
//   VZ_TRY_VOID(write_gated(path, bytes, 0600, held.gate()));   // lands only while held is ours
//
// A holder stopped (or hung on a slow disk) in the middle of a write, past its locks' stale age,
// may find them broken and the files it was about to replace rewritten by another process: what
// it prepared is out of date by then. So every such write prepares all its bytes first and asks
// its gate only once nothing but the rename (or the removal, or the keychain command) is left; a
// gate that says no leaves the file as it is. No gate can be asked in the same step as the rename,
// though: a holder stopped right after its gate said yes would still land its write late. So a
// write also swaps its file in rather than renaming it over, and looks at what it took out: when
// that is not what was there as the gate was asked, another process wrote it meanwhile, and it is
// put back. What stays open is another process that only read the file in that moment (two
// system calls), and the keychain, whose items cannot be swapped.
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
// directories made, links followed, a temporary file beside it), asks `gate` about `path` once the
// staged file is complete, and only then swaps it in (renameat2 RENAME_EXCHANGE; where there was
// no file, a rename that replaces none). When what it took out is not the very file `path` held
// as the gate was asked (the same inode, by device, number and generation, with the same bytes),
// or a file appeared there meanwhile, another process wrote it in between: that file is put back
// where nothing has replaced it again since, and the write fails with the gate's error, asked
// again (or, should the gate let it by then, "{path} 在写入时被别的进程改动了，没有覆盖"). Where the
// file system cannot swap files or refuse to replace one, the staged file is renamed over `path`
// after the gate alone. An empty gate (a write under no lock) renames the staged file over `path`
// as any staged write does. Errors: the stage's, the gate's, AppError::io of reading `path` or of
// the rename; the staged file is gone after every outcome.
[[nodiscard]] Result<void> write_gated(const std::filesystem::path& path, std::string_view bytes,
                                       std::optional<mode_t> mode, const WriteGate& gate);

// Removes the file `path` (a link itself, not what it points to) once `gate` lets it: moved aside
// under a temporary name beside it, then deleted; when what it moved aside is not the very entry it
// held as the gate was asked, it is put back as `write_gated` does, with the same errors. A
// missing file is success once the gate lets it. An empty gate deletes it at once. Errors: the
// gate's, AppError::io naming `path` (a directory there, say).
[[nodiscard]] Result<void> remove_gated(const std::filesystem::path& path, const WriteGate& gate);

}  // namespace vevodaz::services::claude_account::snapshot
