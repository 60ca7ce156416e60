// LivePatch: one change to a tool's own configuration file, as a pure function of the file's path
// and current bytes. A patch never touches the disk: the live engine reads the bytes, runs the
// patch, and the journalled write stages and commits what it returns. Because it is pure, the same
// patch can run again on fresh bytes when the file changed under the writer.
//
//   class MyPatch final : public vevodaz::live::LivePatch {
//    public:
//     LiveResult<std::string> apply(const std::filesystem::path& path,
//                                   std::optional<std::string_view> current) const override {
//       VZ_LIVE_TRY(std::string_view text, decode_utf8(path, current.value_or("")));
//       return std::string(text) + "\n";
//     }
//   };
//
// Also here: the UTF-8 check every text patch runs first (`decode_utf8`) and the line/column
// computation its errors use (`line_column`).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/live/patch/key_path.h"
#include "engine/live/patch/live_write_error.h"

namespace vevodaz::live {

class LivePatch {
 public:
  virtual ~LivePatch() = default;

  // The complete new content of the file at `path` given its `current` bytes (nullopt: the file
  // does not exist). `path` is only used inside error values. A failure means nothing may be
  // written.
  [[nodiscard]] virtual LiveResult<std::string> apply(const std::filesystem::path& path,
                                                      std::optional<std::string_view> current) const = 0;

  // As `apply`, except that nullopt asks for the file to be absent afterwards (removed, or left
  // absent). The default returns `apply`'s content, always present.
  [[nodiscard]] virtual LiveResult<std::optional<std::string>> apply_file(
      const std::filesystem::path& path, std::optional<std::string_view> current) const;
};

// `bytes` as text when they are valid UTF-8 (the view aliases `bytes`; a byte-order mark is kept).
// Otherwise `Parse` at the end of the longest valid prefix with the message "不是 UTF-8 文本".
[[nodiscard]] LiveResult<std::string_view> decode_utf8(const std::filesystem::path& path, std::string_view bytes);

struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
  friend bool operator==(const LineColumn&, const LineColumn&) = default;
};

// 1-based position of byte `offset` (clamped to the text) in `text`: the line counts line feeds
// before it, the column counts characters (not bytes) since the last line feed.
LineColumn line_column(std::string_view text, std::size_t offset);

}  // namespace vevodaz::live

// VZ_LIVE_TRY(decl, expr): like VZ_TRY, for functions returning a LiveResult.
#define VZ_LIVE_TRY(decl, expr) VZ_TRY(decl, expr)
