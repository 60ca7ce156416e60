/*
 * Turns a stored live-write error into text by visiting its variant. Both message visitors have
 * one overload per alternative, so adding an alternative without its overloads fails to compile.
 * One visitor gives the short Chinese text; the other gives an engine error, which is localized
 * under a key for parse, shape, profile and unsafe-entry failures, while I/O, repeated change and
 * conflict use other engine error kinds.
 */
#include "engine/live/patch/live_write_error.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::live {
namespace {

// Matches the exact Chinese word passed to shape. Another word, such as "字符串", gets the general
// phrase, so the English sentence stays whole while the Chinese one shows the word as given.
std::string_view english_type_word(std::string_view zh) {
  if (zh == "表") return "a table";
  if (zh == "对象") return "an object";
  if (zh == "数组") return "an array";
  return "the expected type";
}

// Keys keep their given order, and an empty list still gives "keys":[] so the field is present.
// The JSON writer escapes quotes, so the key b"c comes out as b\"c.
std::string conflict_json(const LiveWriteError::Conflict& e) {
  boost::json::object o;
  o["code"] = "LIVE_EDIT_CONFLICT";
  o["path"] = path_display(e.path);
  boost::json::array keys;
  for (const auto& k : e.keys) keys.emplace_back(k);
  o["keys"] = std::move(keys);
  // Rendering strings and arrays of strings cannot fail; the fallback only guards the contract.
  auto text = formats::json::write_compact(boost::json::value(std::move(o)));
  return text ? *text : std::string(R"({"code":"LIVE_EDIT_CONFLICT"})");
}

}  // namespace

const std::filesystem::path* LiveWriteError::path() const {
  return std::visit(
      [](const auto& e) -> const std::filesystem::path* {
        // Checked at compile time for each alternative, so a new one with a path member is covered
        // without a change here. The pointer leads into this error and must not outlive it.
        if constexpr (requires { e.path; }) {
          return &e.path;
        } else {
          return nullptr;
        }
      },
      value_);
}

std::string LiveWriteError::to_string() const {
  struct Display {
    std::string operator()(const Parse& e) const {
      return fmt::format("无法解析 {}（第 {} 行第 {} 列）: {}", path_display(e.path), e.line, e.column, e.message);
    }
    std::string operator()(const Shape& e) const {
      return fmt::format("{} 里的 {} 不是{}，为避免覆盖你的配置，没有写入", path_display(e.path), e.key.to_string(),
                         e.expected);
    }
    std::string operator()(const Io& e) const {
      return fmt::format("IO 错误: {}: {}", path_display(e.path), e.source.to_string());
    }
    std::string operator()(const KeptChanging& e) const {
      return fmt::format("{} 在写入过程中一直被其他程序修改，没有写入", path_display(e.path));
    }
    std::string operator()(const Conflict& e) const {
      // The list form quotes each key, as in ["model", "env.A"], so a comma or dot inside a key
      // does not look like a separator.
      return fmt::format("{} 里的 {} 在编辑期间被其他程序修改过", path_display(e.path), formats::json::debug_list(e.keys));
    }
    std::string operator()(const CodexProfileOverride& e) const {
      return fmt::format("Codex 当前生效的 profile \"{}\" 覆盖了 {}", e.profile, e.key);
    }
    std::string operator()(const UnsafeEntry& e) const {
      return fmt::format("{} 里的 {} 的键名或值含有不能写入的字符，为避免覆盖你的配置，没有写入", path_display(e.path),
                         e.key);
    }
  };
  return std::visit(Display{}, value_);
}

AppError LiveWriteError::to_app_error() const {
  struct Convert {
    AppError operator()(const Parse& e) const {
      auto path = path_display(e.path);
      // Arguments are the key, the Chinese text and the English text. The key identifies the
      // failure apart from its wording, so it must stay stable when a text is edited.
      return AppError::localized(
          "live.parse_error",
          fmt::format("无法解析 {}（第 {} 行第 {} 列）：{}。为避免覆盖你的配置，本次没有写入任何文件", path, e.line,
                      e.column, e.message),
          fmt::format("Cannot parse {} (line {}, column {}): {}. Nothing was written, so your configuration is unchanged",
                      path, e.line, e.column, e.message));
    }
    AppError operator()(const Shape& e) const {
      auto path = path_display(e.path);
      auto key = e.key.to_string();
      // The English sentence names the key before the path and the Chinese one after it, so the
      // two argument lists differ in order.
      return AppError::localized(
          "live.shape_error",
          fmt::format("{} 里的 {} 不是{}。为避免覆盖你的配置，本次没有写入任何文件", path, key, e.expected),
          fmt::format("{} in {} is not {}. Nothing was written, so your configuration is unchanged", key, path,
                      english_type_word(e.expected)));
    }
    AppError operator()(const Io& e) const { return AppError::io(e.path, e.source); }
    AppError operator()(const KeptChanging& e) const {
      return AppError::concurrency(fmt::format("{} 在写入过程中一直被其他程序修改", path_display(e.path)));
    }
    // The JSON object is the whole message; words added around it would stop it from parsing.
    AppError operator()(const Conflict& e) const { return AppError::message(conflict_json(e)); }
    AppError operator()(const CodexProfileOverride& e) const {
      // Numbered placeholders let the profile and the key each appear twice in a text while being
      // passed once.
      return AppError::localized(
          "provider.codex.config.profile_overrides_route",
          fmt::format("Codex 当前生效的 profile \"{0}\"（[profiles.{0}]）设置了 {1}，切换后请求仍会按它发出，不会发往目标供应商。"
                      "请删掉这个 profile 里的 {1}，或把顶层的 profile 改掉。本次没有写入任何文件",
                      e.profile, e.key),
          fmt::format("The active Codex profile \"{0}\" ([profiles.{0}]) sets {1}, so requests would keep following it "
                      "instead of the target provider. Remove {1} from that profile or change the top-level profile. "
                      "Nothing was written",
                      e.profile, e.key));
    }
    AppError operator()(const UnsafeEntry& e) const {
      auto path = path_display(e.path);
      return AppError::localized(
          "live.unsafe_entry",
          fmt::format("{} 里的 {} 的键名或值含有不能写入的字符（例如换行符或空字符）。为避免覆盖你的配置，本次没有写入任何文件",
                      path, e.key),
          fmt::format("The name or value of {} in {} holds a character that cannot be written there (such as a line "
                      "break or a NUL). Nothing was written, so your configuration is unchanged",
                      e.key, path));
    }
  };
  return std::visit(Convert{}, value_);
}

}  // namespace vevodaz::live
