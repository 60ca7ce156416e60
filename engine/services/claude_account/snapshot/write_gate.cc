#include "engine/services/claude_account/snapshot/write_gate.h"

#include "engine/core/config_write.h"

namespace vevodaz::services::claude_account::snapshot {

Result<void> ask(const WriteGate& gate, const std::filesystem::path& file) {
  if (!gate) return {};
  return gate(file);
}

Result<void> write_gated(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode,
                         const WriteGate& gate) {
  VZ_TRY(config::StagedWrite staged, config::stage_write(path, bytes, mode, false));
  if (auto go = ask(gate, path); !go) {
    std::move(staged).discard();
    return go;
  }
  return std::move(staged).commit();
}

}  // namespace vevodaz::services::claude_account::snapshot
