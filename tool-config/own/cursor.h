// CursorByok: this layer's writer for "cursor-byok", Cursor with bring-your-own-key models kept by
// the cursor-byok service. Connecting creates one service entry per plan model; disconnecting
// deletes exactly the entries this system created, as remembered in "~/.vantrel/cursor-byok.json".
// Entries the user made under the same names are never overwritten or deleted: their presence
// fails a write with a conflict naming them.
//
//   CursorByok cursor(std::make_unique<SystemByok>(), std::chrono::seconds(2), std::chrono::seconds(5));
//   VZ_TRY_VOID(cursor.write(spec));
//   VZ_TRY(auto found, cursor.written(Tool::CursorByok, "vantrel"));   // in use: all still listed
//
// A record file that cannot be read is never overwritten or deleted: every operation stops with a
// message telling the user to delete it. The service is located anew for every operation. Blocks
// the calling thread; holds no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool-config/error.h"
#include "tool-config/own/byok_client.h"
#include "tool-config/own/byok_locator.h"
#include "tool-config/own_writer.h"
#include "tool-config/plan.h"

namespace vevodaz::tool_config::own {

class CursorByok {
 public:
  // One model entry as the service lists it.
  struct Row {
    std::string model_hash;  // the service's handle, used to delete the entry
    std::string model_id;    // the model name
    std::string type;        // "anthropic", "openai" or "gemini"
  };

  CursorByok(std::unique_ptr<ByokLocator> locator, std::chrono::milliseconds connect_timeout,
             std::chrono::milliseconds request_timeout);

  [[nodiscard]] ToolResult<void> write(const ProviderSpec& spec);
  // `name` is not used: the record alone decides which entries are this system's.
  [[nodiscard]] ToolResult<void> remove(Tool tool, std::string_view name);
  [[nodiscard]] ToolResult<std::optional<Written>> written(Tool tool, std::string_view name);

  // "cursor-byok.json" in the product data directory.
  static std::filesystem::path record_path();
  // "anthropic" when the lower-cased name contains "claude" or "anthropic", else "openai".
  static std::string_view model_type(std::string_view name);

 private:
  ToolResult<std::optional<Client>> client();
  ToolResult<std::vector<Row>> list(const Client& client);
  ToolResult<std::vector<Row>> create(const Client& client, const ProviderSpec& spec);
  ToolResult<void> erase(const Client& client, const std::string& model_hash);
  ToolResult<bool> kept(const Client& client, const std::vector<Row>& created);
  ToolResult<std::optional<std::vector<std::string>>> record();
  ToolResult<void> save_record(const std::vector<std::string>& model_ids);
  ToolResult<void> clear_record();

  std::unique_ptr<ByokLocator> locator_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds request_timeout_;
};

}  // namespace vevodaz::tool_config::own
