/*
 * Adds cache marks to a request body in place, within a fixed total that includes the marks
 * already there. It first counts the existing marks, then spends what is left on the tools, the
 * system prompt, the latest message that can take a mark and an earlier user turn. Each step
 * reports whether it really placed a mark, and only then is the budget reduced, so a place that
 * cannot be marked leaves its share to the next one.
 */
#include "engine/proxy/rectifiers/cache_injector.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/core/log.h"
#include "engine/database/dao/feature_configs.h"

namespace vevodaz::proxy::cache_injector {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxBreakpoints = 4;

auto logger() {
  static const auto instance = log::get("proxy::cache_injector");
  return instance;
}

// Presence alone counts, whatever the value, so a client's mark of another type also uses up a
// place.
bool has_cache_control(const json::value& v) {
  const json::object* o = v.if_object();
  return o != nullptr && o->contains("cache_control");
}

std::size_t count_marked(const json::value* list) {
  if (list == nullptr || !list->is_array()) return 0;
  std::size_t n = 0;
  for (const json::value& item : list->get_array()) n += has_cache_control(item) ? 1 : 0;
  return n;
}

// Looks only at the direct elements of the tools, the system prompt and each message's content; a
// mark nested deeper, such as inside a tool result's own content, is not counted.
std::size_t existing_breakpoints(const json::object& root) {
  std::size_t n = count_marked(root.if_contains("tools")) + count_marked(root.if_contains("system"));
  if (const json::value* messages = root.if_contains("messages"); messages != nullptr && messages->is_array()) {
    for (const json::value& message : messages->get_array()) {
      if (const json::object* m = message.if_object()) n += count_marked(m->if_contains("content"));
    }
  }
  return n;
}

bool is_thinking_block(const json::value& block) {
  const json::object* o = block.if_object();
  const json::value* type = o != nullptr ? o->if_contains("type") : nullptr;
  return type != nullptr && type->is_string() && (type->get_string() == "thinking" || type->get_string() == "redacted_thinking");
}

// Marks the last element of a non-empty array unless it is marked already (or not an object).
bool mark_last(json::value* list) {
  json::array* items = list != nullptr ? list->if_array() : nullptr;
  if (items == nullptr || items->empty()) return false;
  json::object* last = items->back().if_object();
  if (last == nullptr || last->contains("cache_control")) return false;
  (*last)["cache_control"] = make_cache_control();
  return true;
}

bool has_role(const json::value& message, std::string_view role) {
  const json::object* o = message.if_object();
  const json::value* r = o != nullptr ? o->if_contains("role") : nullptr;
  return r != nullptr && r->is_string() && r->get_string() == role;
}

}  // namespace

json::value make_cache_control() { return json::object{{"type", "ephemeral"}}; }

// Thinking blocks are passed over from the end, but the first other block settles the result. If
// it is marked already, the answer is false and no earlier block is tried, so one message does not
// gain a second mark beside the client's.
bool inject_message_breakpoint(json::value& message) {
  json::object* m = message.if_object();
  json::value* content = m != nullptr ? m->if_contains("content") : nullptr;
  json::array* blocks = content != nullptr ? content->if_array() : nullptr;
  if (blocks == nullptr) return false;
  for (auto it = blocks->rbegin(); it != blocks->rend(); ++it) {
    if (is_thinking_block(*it)) continue;
    json::object* target = it->if_object();
    if (target == nullptr || target->contains("cache_control")) return false;
    (*target)["cache_control"] = make_cache_control();
    return true;
  }
  return false;
}

void inject(json::value& body, const database::OptimizerConfig& config) {
  if (!config.enabled || !config.cache_injection) return;
  json::object* root = body.if_object();
  if (root == nullptr) return;
  const std::size_t existing = existing_breakpoints(*root);
  if (existing >= kMaxBreakpoints) {
    if (existing > kMaxBreakpoints) {
      logger()->warn("[OPT] cache: existing breakpoint count {} exceeds the supported total of 4; preserving caller input",
                     existing);
    }
    logger()->info("[OPT] cache: no-op(existing={})", existing);
    return;
  }
  // At least 1 here, because four or more marks have returned above; that is why the tools step
  // needs no check of its own.
  std::size_t budget = kMaxBreakpoints - existing;
  std::vector<std::string_view> placed;
  if (mark_last(root->if_contains("tools"))) {
    placed.push_back("tools");
    --budget;
  }
  if (budget > 0) {
    // A plain string has no member to hold a mark, so it becomes a single text block first. This
    // happens only while budget remains, and the new block can always be marked, so the prompt
    // does not change form for nothing.
    if (json::value* system = root->if_contains("system"); system != nullptr && system->is_string()) {
      json::string text = std::move(system->get_string());
      *system = json::array{json::object{{"type", "text"}, {"text", std::move(text)}}};
    }
    if (mark_last(root->if_contains("system"))) {
      placed.push_back("system");
      --budget;
    }
  }
  json::value* messages_value = root->if_contains("messages");
  json::array* messages = messages_value != nullptr ? messages_value->if_array() : nullptr;
  bool stop = false;
  if (budget > 0 && messages != nullptr) {
    const bool last_one = budget == 1;
    // Goes back past messages that cannot be marked, such as those with string content, so the
    // mark may land on an earlier message than the last.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (inject_message_breakpoint(*it)) {
        placed.push_back("msgs-latest");
        --budget;
        stop = last_one;
        break;
      }
    }
  }
  if (!stop && budget > 0 && messages != nullptr && messages->size() > 3) {
    // The index is kept one past the message under test, so that the unsigned count can stop at 0
    // without wrapping. With eight alternating turns starting with the user, the first search
    // stops at 7 (message 6), the step down gives 6, and the second stops at 5, so message 4 is
    // marked.
    std::size_t i = messages->size();
    while (i > 0 && !has_role((*messages)[i - 1], "user")) --i;
    if (i > 0) {
      --i;  // the latest user turn
      while (i > 0 && !has_role((*messages)[i - 1], "user")) --i;
      // Zero means that there is no earlier user turn. If that message's last usable block already
      // has a mark, the call returns false and nothing is added or listed.
      if (i > 0 && inject_message_breakpoint((*messages)[i - 1])) placed.push_back("msgs-prior-user");
    }
  }
  // The number and the list cover only the marks placed by this call; those found beforehand
  // appear as "pre".
  logger()->info("[OPT] cache: {}bp({},5m,pre={})", placed.size(), fmt::join(placed, "+"), existing);
}

}  // namespace vevodaz::proxy::cache_injector
