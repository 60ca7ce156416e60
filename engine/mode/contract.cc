#include "engine/mode/contract.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "engine/formats/json/record.h"
#include "engine/live/engine.h"

namespace vevodaz::mode::contract {
namespace {

boost::json::object document(std::string_view app) {
  boost::json::object doc;
  doc["app"] = app;
  doc["version"] = 1;
  return doc;
}

Contract finish(const boost::json::object& doc, boost::json::object exclusive = {}) {
  return Contract{1, key_of(doc), std::move(exclusive)};
}

}  // namespace

std::string key_of(const boost::json::value& document) {
  return live::sha256_hex(formats::json::value_to_compact_text(document));
}

boost::json::array sorted(const boost::json::object& map) {
  std::vector<const boost::json::key_value_pair*> entries;
  entries.reserve(map.size());
  for (const auto& kv : map) entries.push_back(&kv);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return a->key() < b->key(); });
  boost::json::array out;
  out.reserve(entries.size());
  for (const auto* kv : entries) out.push_back(boost::json::array{boost::json::string(kv->key()), kv->value()});
  return out;
}

Contract claude(const live::project::ClaudeProjection& form) {
  auto doc = document("claude");
  doc["env"] = sorted(form.env);
  doc["exclusive"] = sorted(form.exclusive);
  if (!form.top.empty()) doc["top"] = sorted(form.top);
  return finish(doc, form.exclusive);
}

Contract claude_desktop(const boost::json::value& profile) {
  auto doc = document("claude-desktop");
  doc["profile"] = profile;
  return finish(doc);
}

Contract gemini(const boost::json::value& projection) {
  auto doc = document("gemini");
  doc["projection"] = projection;
  return finish(doc);
}

Contract grok(const boost::json::value& projection) {
  auto doc = document("grokbuild");
  doc["projection"] = projection;
  return finish(doc);
}

}  // namespace vevodaz::mode::contract
