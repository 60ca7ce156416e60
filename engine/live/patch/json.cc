#include "engine/live/patch/json.h"

#include <set>
#include <system_error>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/live/patch/white_space.h"

namespace vevodaz::live {
namespace fj = ::vevodaz::formats::json;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kRootPathText = "patch paths must name a key, not the document root";

// A value worth keeping a place for: neither null nor a blank string.
bool is_live(const boost::json::value& v) {
  if (v.is_null()) return false;
  if (const auto* s = v.if_string()) return !is_blank(std::string_view(*s));
  return true;
}

LiveWriteError root_path_error(const std::filesystem::path& path) {
  return LiveWriteError::io(path, IoError(std::make_error_code(std::errc::invalid_argument), std::string(kRootPathText)));
}

// The indentation unit of a JSON text: the leading white space of the first indented line that
// uses only spaces or only tabs; two spaces when there is none.
std::string detect_indent(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto lead_len = line.find_first_not_of(" \t\r");
    if (lead_len != std::string_view::npos && lead_len > 0) {
      auto lead = line.substr(0, lead_len);
      bool spaces = lead.find_first_not_of(' ') == std::string_view::npos;
      bool tabs = lead.find_first_not_of('\t') == std::string_view::npos;
      if (spaces || tabs) return std::string(lead);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "  ";
}

// Replaces the two-space unit of the pretty writer's output by `indent`. Every line of that output
// starts with its indentation only (strings never hold a raw line break), so this is exact.
std::string reindent(std::string_view pretty, std::string_view indent) {
  if (indent == "  ") return std::string(pretty);
  std::string out;
  out.reserve(pretty.size() + pretty.size() / 4);
  std::size_t start = 0;
  while (start < pretty.size()) {
    auto end = pretty.find('\n', start);
    auto line = pretty.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto spaces = std::min(line.find_first_not_of(' '), line.size());
    for (std::size_t level = 0; level < spaces / 2; ++level) out += indent;
    out += line.substr(spaces - spaces % 2);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

bool accepts(const std::vector<JsonPatch::Tombstone>& tombstones, const KeyPath& at, std::string_view key) {
  for (const auto& t : tombstones)
    if (t.at == at && t.owns && t.owns(key)) return true;
  return false;
}

// Blanks a live value in place, removes a dead one.
void tombstone_key(boost::json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (is_live(it->value())) {
    it->value() = "";
  } else {
    fj::stable_erase(obj, key);
  }
}

KeyPath parent_of(const KeyPath& path) { return path.prefix(path.size() - 1); }
const std::string& key_of(const KeyPath& path) { return path.segments().back(); }

template <typename F>
LiveResult<boost::json::object*> walk(const std::filesystem::path& path, boost::json::value& root, const KeyPath& keys,
                                      F&& on_missing) {
  boost::json::value* cur = &root;
  const auto& segs = keys.segments();
  for (std::size_t i = 0; i < segs.size(); ++i) {
    auto* obj = cur->if_object();
    if (!obj) return std::unexpected(json::shape_error(path, keys, i));
    auto it = obj->find(segs[i]);
    if (it == obj->end()) {
      cur = on_missing(*obj, segs[i]);
      if (!cur) return nullptr;
    } else {
      cur = &it->value();
    }
  }
  auto* obj = cur->if_object();
  if (!obj) return std::unexpected(json::shape_error(path, keys, segs.size()));
  return obj;
}

}  // namespace

namespace json {

LiveWriteError shape_error(const std::filesystem::path& path, const KeyPath& keys, std::size_t n) {
  return LiveWriteError::shape(path, keys.prefix(n), "对象");
}

LiveResult<boost::json::object*> object_at_mut(const std::filesystem::path& path, boost::json::value& root,
                                               const KeyPath& keys) {
  return walk(path, root, keys, [](boost::json::object&, const std::string&) -> boost::json::value* { return nullptr; });
}

LiveResult<boost::json::object*> ensure_object_mut(const std::filesystem::path& path, boost::json::value& root,
                                                   const KeyPath& keys) {
  return walk(path, root, keys, [](boost::json::object& obj, const std::string& key) -> boost::json::value* {
    return &obj.emplace(key, boost::json::object()).first->value();
  });
}

LiveResult<Parsed> parse(const std::filesystem::path& path, std::optional<std::string_view> current) {
  if (!current) return Parsed{boost::json::object(), JsonLayout{}};
  VZ_TRY(std::string_view text, decode_utf8(path, *current));
  JsonLayout layout;
  if (text.starts_with(kBom)) {
    layout.bom = true;
    text.remove_prefix(kBom.size());
  }
  if (is_blank(text)) return Parsed{boost::json::object(), layout};

  auto value = fj::parse(text);
  if (!value) {
    const auto& e = value.error();
    return std::unexpected(
        LiveWriteError::parse(path, std::max<std::size_t>(e.line, 1), std::max<std::size_t>(e.column, 1), e.to_string()));
  }
  if (!value->is_object()) return std::unexpected(shape_error(path, KeyPath{}, 0));

  layout.indent = detect_indent(text);
  layout.final_newline = text.ends_with('\n');
  layout.crlf = text.find("\r\n") != std::string_view::npos;
  return Parsed{std::move(*value), std::move(layout)};
}

LiveResult<std::string> serialize(const std::filesystem::path& path, const boost::json::value& value,
                                  const JsonLayout& layout) {
  auto pretty = fj::write_pretty(value);
  if (!pretty) {
    return std::unexpected(
        LiveWriteError::io(path, IoError(std::make_error_code(std::errc::invalid_argument), pretty.error().to_string())));
  }
  std::string body = reindent(*pretty, layout.indent);
  if (layout.final_newline) body += '\n';
  std::string out;
  out.reserve(body.size() + (layout.crlf ? body.size() / 16 : 0) + (layout.bom ? kBom.size() : 0));
  if (layout.bom) out += kBom;
  for (char c : body) {
    if (c == '\n' && layout.crlf) out += '\r';
    out += c;
  }
  return out;
}

}  // namespace json

LiveResult<void> JsonPatch::apply_to(const std::filesystem::path& path, boost::json::value& root) const {
  for (const auto& p : remove)
    if (p.empty()) return std::unexpected(root_path_error(path));
  for (const auto* list : {&set, &set_default})
    for (const auto& e : *list)
      if (e.path.empty()) return std::unexpected(root_path_error(path));
  for (const auto& e : remove_if_equals)
    if (e.path.empty()) return std::unexpected(root_path_error(path));
  for (const auto& e : remove_if)
    if (e.path.empty()) return std::unexpected(root_path_error(path));

  std::set<KeyPath> written;
  for (const auto& e : set) written.insert(e.path);

  for (const auto& scope : clear) {
    VZ_TRY(auto* obj, json::object_at_mut(path, root, scope.at));
    if (!obj || !scope.owns) continue;
    std::vector<std::string> doomed;
    for (const auto& member : *obj) {
      std::string_view key = member.key();
      if (scope.owns(key) && !written.contains(scope.at.child(key))) doomed.emplace_back(key);
    }
    for (const auto& key : doomed) {
      if (accepts(tombstone, scope.at, key)) {
        tombstone_key(*obj, key);
      } else {
        fj::stable_erase(*obj, key);
      }
    }
  }

  for (const auto& p : remove) {
    if (written.contains(p)) continue;
    VZ_TRY(auto* obj, json::object_at_mut(path, root, parent_of(p)));
    if (obj) fj::stable_erase(*obj, key_of(p));
  }

  for (const auto& e : set) {
    VZ_TRY(auto* obj, json::ensure_object_mut(path, root, parent_of(e.path)));
    obj->insert_or_assign(key_of(e.path), e.value);
  }

  for (const auto& e : set_default) {
    VZ_TRY(auto* obj, json::ensure_object_mut(path, root, parent_of(e.path)));
    if (!obj->contains(key_of(e.path))) obj->emplace(key_of(e.path), e.value);
  }

  for (const auto& e : remove_if_equals) {
    if (written.contains(e.path)) continue;
    auto at = parent_of(e.path);
    VZ_TRY(auto* obj, json::object_at_mut(path, root, at));
    if (!obj) continue;
    const auto* current = obj->if_contains(key_of(e.path));
    if (!current) continue;
    bool matches = false;
    for (const auto& v : e.values) matches = matches || fj::equal(*current, v);
    if (!matches) continue;
    if (accepts(tombstone, at, key_of(e.path))) {
      tombstone_key(*obj, key_of(e.path));
    } else {
      fj::stable_erase(*obj, key_of(e.path));
    }
  }

  for (const auto& e : remove_if) {
    if (written.contains(e.path)) continue;
    VZ_TRY(auto* obj, json::object_at_mut(path, root, parent_of(e.path)));
    if (!obj) continue;
    const auto* current = obj->if_contains(key_of(e.path));
    if (current && e.pred && e.pred(*current)) fj::stable_erase(*obj, key_of(e.path));
  }
  return {};
}

LiveResult<std::string> JsonPatch::apply(const std::filesystem::path& path,
                                         std::optional<std::string_view> current) const {
  VZ_TRY(auto parsed, json::parse(path, current));
  VZ_TRY_VOID(apply_to(path, parsed.value));
  return json::serialize(path, parsed.value, parsed.layout);
}

}  // namespace vevodaz::live
