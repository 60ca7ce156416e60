/*
 * Produces the new text of a .env or settings.json from the current one, without writing it. Both
 * apply methods work in the same order: check the extra edits against the current content, stop on
 * a refused conflict, apply the kept edits, then run the base patch on the result. Because the
 * base comes last, the provider's own values win over an extra edit of the same key. For
 * settings.json the owned keys are hidden while conflicts are judged and held aside while the
 * edits run.
 */
#include "engine/services/provider/editors/gemini.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <boost/json/object.hpp>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json5/jsonc_document.h"
#include "engine/formats/json5/reader.h"
#include "engine/live/floor.h"

namespace vevodaz::services::provider {
namespace {

namespace json = boost::json;
namespace fj = formats::json;

// strip_floor hides these keys from the extra edits and SettingsWrite::apply restores them
// afterwards; both walk this list, so a key added here gets both treatments.
const std::array<live::KeyPath, 2> kOwned = {live::KeyPath{"security", "auth", "selectedType"},
                                             live::KeyPath{"model", "name"}};

// The value at `path`, walking objects only; null when missing or blocked.
const json::value* value_at(const json::value& root, const live::KeyPath& path) {
  const json::value* cur = &root;
  for (const auto& key : path.segments()) {
    const auto* obj = cur->if_object();
    if (!obj) return nullptr;
    cur = obj->if_contains(key);
    if (!cur) return nullptr;
  }
  return cur;
}

bool is_prefix(const live::KeyPath& prefix, const live::KeyPath& path) {
  // std::equal below reads as many segments of `path` as `prefix` has, so a longer prefix would
  // run past the end.
  if (prefix.size() > path.size()) return false;
  return std::equal(prefix.segments().begin(), prefix.segments().end(), path.segments().begin());
}

// Puts `value` at `path`, creating missing objects; a non-object parent leaves it out.
void put_back(json::value& root, const live::KeyPath& path, const json::value& value) {
  json::value* cur = &root;
  const auto& segs = path.segments();
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    auto* obj = cur->if_object();
    if (!obj) return;
    // emplace leaves an existing member alone and returns it, so only missing parents are created.
    // If the existing one is no object, the next check ends the walk.
    cur = &obj->emplace(segs[i], json::object()).first->value();
  }
  if (auto* obj = cur->if_object()) (*obj)[segs.back()] = value;
}

// Whether `original` may be written in place of `patched`: both are UTF-8, their lines other than
// the provider's own variables match one for one (text and line end; a last line without one
// matches any), and every key has the same value in both.
bool reads_the_same(const std::filesystem::path& path, std::string_view original, std::string_view patched) {
  // A saved text that is not UTF-8 is not handed back; the patched result is used instead.
  if (!live::decode_utf8(path, original)) return false;
  auto users_lines = [](std::string_view text) {
    auto lines = live::dotenv::lines(text);
    // Comments and blank lines have no key and stay in the comparison; only the provider's own
    // lines drop out.
    std::erase_if(lines, [](const live::dotenv::Line& l) { return l.key && live::floor::gemini_floor_env(*l.key); });
    return lines;
  };
  const auto a = users_lines(original);
  const auto b = users_lines(patched);
  const bool same_lines = std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.text == y.text && (x.eol == y.eol || x.eol.empty() || y.eol.empty());
  });
  if (!same_lines) return false;
  // Sorted, because the provider's variables may stand at another place in the patched text. This
  // also catches what the line check skipped: GEMINI_API_KEY=k1 against k2 has equal user lines
  // but different pairs.
  auto pairs = [](std::string_view text) {
    auto entries = live::dotenv::entries(text);
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  return pairs(original) == pairs(patched);
}

}  // namespace

live::LiveResult<std::string> EnvWrite::apply(const std::filesystem::path& path,
                                              std::optional<std::string_view> current) const {
  if (!edits || edits->env.empty()) {
    if (!base) return std::string(current.value_or(""));
    VZ_LIVE_TRY(std::string patched, base->apply(path, current));
    if (users_own) {
      if (original && reads_the_same(path, *original, patched)) return *original;
      if (current && reads_the_same(path, *current, patched)) return std::string(*current);
    }
    return patched;
  }
  VZ_LIVE_TRY(std::string_view text, live::decode_utf8(path, current.value_or("")));
  const auto entries = live::dotenv::entries(text);
  std::vector<const EnvChange*> kept;
  std::vector<std::string> conflicts;
  for (const auto& change : edits->env) {
    std::optional<std::string> now;
    // When a key appears more than once, its first entry is the one compared.
    for (const auto& [key, value] : entries) {
      if (key == change.key) {
        now = value;
        break;
      }
    }
    if (!change_fits(now, change.before, change.after, [](const std::string& a, const std::string& b) { return a == b; })) {
      conflicts.push_back(change.key);
      if (edits->policy == ConflictPolicy::Skip) continue;
    }
    kept.push_back(&change);
  }
  // Checked only after the loop, so that the error carries all conflicting keys, and before any
  // patch is built.
  if (edits->policy == ConflictPolicy::Refuse && !conflicts.empty()) {
    return std::unexpected(live::LiveWriteError::conflict(path, std::move(conflicts)));
  }
  live::DotenvPatch extra;
  for (const EnvChange* change : kept) {
    if (change->after) {
      extra.set.emplace_back(change->key, *change->after);
    } else {
      extra.remove.push_back(change->key);
    }
  }
  VZ_LIVE_TRY(std::string edited, extra.apply(path, current));
  if (!base) return edited;
  return base->apply(path, std::string_view(edited));
}

live::LiveResult<std::string> SettingsWrite::apply(const std::filesystem::path& path,
                                                   std::optional<std::string_view> current) const {
  // Gemini CLI strips comments and reads the rest as strict JSON; so do we. A file that holds
  // comments is edited through the JSONC document, which keeps them and every byte around the
  // change; one without is written back in its own layout as before.
  std::optional<std::string> uncommented;
  if (current) {
    // `uncommented` is set only when blanking changed the text, so it also records that the file
    // has comments. If blanking fails, the raw text goes to the parser as it is.
    if (auto blanked = formats::json5::blank_comments(*current); blanked && *blanked != *current) {
      uncommented = std::move(*blanked);
    }
  }
  VZ_LIVE_TRY(live::json::Parsed parsed,
              live::json::parse(path, uncommented ? std::optional<std::string_view>(*uncommented) : current));
  json::value& doc = parsed.value;
  if (edits && !edits->settings.empty()) {
    std::vector<const JsonChange*> kept;
    std::vector<std::string> conflicts;
    for (const auto& change : edits->settings) {
      std::optional<json::value> now;
      // For "model" holding {"name":"m","x":1} the edit is compared with {"x":1}, so a change of
      // provider alone causes no conflict.
      if (const json::value* found = value_at(doc, change.path)) now = gemini_editor::strip_floor(change.path, *found);
      if (auto conflict = change.conflicts_with(now)) {
        conflicts.push_back(std::move(*conflict));
        if (edits->policy == ConflictPolicy::Skip) continue;
      }
      kept.push_back(&change);
    }
    if (edits->policy == ConflictPolicy::Refuse && !conflicts.empty()) {
      return std::unexpected(live::LiveWriteError::conflict(path, std::move(conflicts)));
    }
    // The provider-owned keys are the base patch's business, never the extra edits'.
    std::vector<std::pair<const live::KeyPath*, json::value>> held;
    // Copies, not pointers into `doc`: an edit that replaces or removes the whole "model" object
    // would destroy the name with it.
    for (const auto& key : kOwned) {
      if (const json::value* v = value_at(doc, key)) held.emplace_back(&key, *v);
    }
    VZ_TRY_VOID(JsonChange::patch(kept).apply_to(path, doc));
    for (const auto& [key, value] : held) put_back(doc, *key, value);
  }
  // Must follow the restore above, or the old provider's values would overwrite the ones just set.
  if (base) VZ_TRY_VOID(base->apply_to(path, doc));
  if (!uncommented) return live::json::serialize(path, doc, parsed.layout);
  // `uncommented` is set only when `current` has a text, so the dereference is valid. The original
  // text is passed, since the blanked one has lost its comments.
  return gemini_editor::write_keeping_comments(path, *current, doc);
}

namespace gemini_editor {

live::LiveResult<std::string> write_keeping_comments(const std::filesystem::path& path, std::string_view current,
                                                     const json::value& wanted) {
  auto failed = [&](const formats::json5::JsoncError& e) {
    return std::unexpected(live::LiveWriteError::io(path, IoError(std::make_error_code(std::errc::invalid_argument), e.message)));
  };
  auto doc = formats::json5::JsoncDocument::parse(current);
  if (!doc) return failed(doc.error());
  if (auto merged = doc->apply(wanted); !merged) return failed(merged.error());
  auto text = doc->validated_source();
  if (!text) return failed(text.error());
  return std::move(*text);
}

std::optional<json::value> strip_floor(const live::KeyPath& path, const json::value& value) {
  json::value copy = value;
  if (path.empty()) {
    for (const auto& key : kOwned) {
      // None only when a removal emptied the object; one that was {} from the start comes back as
      // {}.
      if (remove_pruning(copy, key.segments())) return std::nullopt;
    }
    return copy;
  }
  for (const auto& key : kOwned) {
    if (!is_prefix(path, key)) continue;
    if (path.size() == key.size()) return std::nullopt;
    // The part of the owned key below `path`: for "security" it is auth, selectedType, so
    // {"auth":{"selectedType":"t"}} is pruned to nothing and the edit sees an absent key.
    const std::vector<std::string> rest(key.segments().begin() + static_cast<std::ptrdiff_t>(path.size()),
                                        key.segments().end());
    if (remove_pruning(copy, rest)) return std::nullopt;
  }
  return copy;
}

// Recurses to the last key and prunes on the way back: each level erases its child only if the
// child reports itself empty.
bool remove_pruning(json::value& value, const std::vector<std::string>& keys) {
  auto* obj = value.if_object();
  if (!obj || keys.empty()) return false;
  if (keys.size() == 1) {
    if (!fj::stable_erase(*obj, keys.front())) return false;
    return obj->empty();
  }
  auto* child = obj->if_contains(keys.front());
  if (!child) return false;
  // False means the child still has members or nothing was removed; either way it has to stay.
  if (!remove_pruning(*child, std::vector<std::string>(keys.begin() + 1, keys.end()))) return false;
  fj::stable_erase(*obj, keys.front());
  return obj->empty();
}

}  // namespace gemini_editor
}  // namespace vevodaz::services::provider
