// JsonPatch: ordered key-level edits of a JSON live file (Claude Code's and Gemini CLI's
// settings.json, Claude Desktop's files), written back in the file's own layout.
//
//   JsonPatch patch;
//   patch.set.push_back({KeyPath{"env", "ANTHROPIC_BASE_URL"}, boost::json::value("https://...")});
//   patch.clear.push_back({KeyPath{"env"}, &is_provider_key});
//   LiveResult<std::string> bytes = patch.apply(path, current);
//
// What stays: the byte-order mark, the indentation unit (spaces or tabs, any width), CR LF line
// ends, the final line feed, and every key the edit does not touch, in its place. New keys are
// appended after the existing keys of their object. What is refused, with nothing produced: bytes
// that are not UTF-8, text that is not JSON, a root that is not an object, and a non-object value
// on a path the edit has to walk through.
//
// Predicates are plain functions without captured state, so a patch is a plain value that can be
// copied and applied again on fresh bytes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/live/patch/live_patch.h"

namespace vevodaz::live {

using KeyPredicate = bool (*)(std::string_view key);
using ValuePredicate = bool (*)(const boost::json::value& value);

// Every key of the object at `at` (empty: the root) that `owns` accepts is cleared.
struct ClearScope {
  KeyPath at;
  KeyPredicate owns = nullptr;
};

class JsonPatch final : public LivePatch {
 public:
  struct Set {
    KeyPath path;
    boost::json::value value;
  };
  struct RemoveIfEquals {
    KeyPath path;
    std::vector<boost::json::value> values;
  };
  struct RemoveIf {
    KeyPath path;
    ValuePredicate pred = nullptr;
  };
  // Keys of the object at `at` that `owns` accepts are blanked rather than removed when a clear
  // scope or a `remove_if_equals` entry would remove them: a live value becomes "", while null or a
  // blank string is removed.
  struct Tombstone {
    KeyPath at;
    KeyPredicate owns = nullptr;
  };

  // Applied in this order; a key written by `set` is never cleared, removed or blanked by the same
  // patch. Every path outside `clear` and `tombstone` names a key (at least one segment).
  std::vector<ClearScope> clear;
  std::vector<KeyPath> remove;
  std::vector<Set> set;
  std::vector<Set> set_default;  // written only when the key is absent
  std::vector<RemoveIfEquals> remove_if_equals;
  std::vector<RemoveIf> remove_if;
  std::vector<Tombstone> tombstone;

  // Edits `root` in place. Errors: `Shape` when a value on the way is not an object; `Io` for a
  // path that names no key (a builder's mistake).
  [[nodiscard]] LiveResult<void> apply_to(const std::filesystem::path& path, boost::json::value& root) const;

  // json::parse, apply_to, json::serialize; the first error stops the edit.
  [[nodiscard]] LiveResult<std::string> apply(const std::filesystem::path& path,
                                              std::optional<std::string_view> current) const override;
};

namespace json {

// How a JSON live file was written, so that an edit writes it back the same way.
struct JsonLayout {
  std::string indent = "  ";   // one nesting level: spaces or tabs
  bool final_newline = false;  // the text ended with a line feed
  bool crlf = false;           // the text held a CR LF pair
  bool bom = false;            // the text began with EF BB BF
  friend bool operator==(const JsonLayout&, const JsonLayout&) = default;
};

struct Parsed {
  boost::json::value value;
  JsonLayout layout;
};

// The object a live JSON file holds, with its layout. An absent file or one holding only white
// space (after an optional BOM) is an empty object. Errors: `Parse` (not UTF-8, not JSON; the
// message is the reader's full text), `Shape` at "<root>" with "对象" for a non-object root.
[[nodiscard]] LiveResult<Parsed> parse(const std::filesystem::path& path, std::optional<std::string_view> current);

// Pretty JSON in `layout`: `indent` per level, one member or element per line, then the final
// line feed, CR LF and BOM as recorded. A value that cannot be rendered (a non-finite number) is
// `Io` naming the path.
[[nodiscard]] LiveResult<std::string> serialize(const std::filesystem::path& path, const boost::json::value& value,
                                                const JsonLayout& layout);

// The object at `keys` below `root`; nullptr when a key on the way is missing. `Shape` naming the
// first non-object value met (the root included), and for a non-object at the end.
[[nodiscard]] LiveResult<boost::json::object*> object_at_mut(const std::filesystem::path& path,
                                                             boost::json::value& root, const KeyPath& keys);
// As object_at_mut, but missing keys are appended with empty objects, so the result is never null.
[[nodiscard]] LiveResult<boost::json::object*> ensure_object_mut(const std::filesystem::path& path,
                                                                 boost::json::value& root, const KeyPath& keys);
// `Shape` at the first `n` keys with the type word "对象".
LiveWriteError shape_error(const std::filesystem::path& path, const KeyPath& keys, std::size_t n);

}  // namespace json
}  // namespace vevodaz::live
