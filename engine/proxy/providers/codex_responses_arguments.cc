#include "engine/proxy/providers/codex_responses_arguments.h"

#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/text_reader.h"
#include "engine/proxy/json_canonical.h"

namespace vevodaz::proxy::providers::codex_responses_arguments {
namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::providers::codex_responses_arguments");
  return instance;
}

}  // namespace

std::size_t dedupe_duplicate_argument_keys(json::value& body) {
  json::object* object = body.if_object();
  json::value* input = object ? object->if_contains("input") : nullptr;
  json::array* items = input ? input->if_array() : nullptr;
  if (items == nullptr) return 0;

  std::size_t rewritten = 0;
  for (std::size_t index = 0; index < items->size(); ++index) {
    json::object* item = (*items)[index].if_object();
    if (item == nullptr) continue;
    const json::value* type = item->if_contains("type");
    if (type == nullptr || !type->is_string() || type->get_string() != "function_call") continue;
    json::value* arguments = item->if_contains("arguments");
    if (arguments == nullptr || !arguments->is_string()) continue;
    const std::string_view text = trim_unicode_whitespace(arguments->get_string());
    if (text.empty()) continue;
    formats::json::TextReader reader(text);
    auto merged = reader.parse_value();
    if (!merged || !reader.end() || reader.repeated_keys() == 0) continue;
    const std::size_t repeated = reader.repeated_keys();

    const json::value* name = item->if_contains("name");
    const std::string_view shown = name != nullptr && name->is_string() ? std::string_view(name->get_string()) : "unknown";
    logger()->warn(
        "[Codex] input[{}] function_call '{}' repeated {} JSON key(s) in its arguments; merged them with "
        "last-value-wins before forwarding",
        index, shown, repeated);
    arguments->emplace_string() = json_canonical::canonical_json_string(*merged);
    ++rewritten;
  }
  return rewritten;
}

}  // namespace vevodaz::proxy::providers::codex_responses_arguments
