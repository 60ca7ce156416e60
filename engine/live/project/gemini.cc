#include "engine/live/project/gemini.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/live/floor.h"

namespace vevodaz::live::project {
namespace {

namespace json = boost::json;

const KeyPath kSelectedType{"security", "auth", "selectedType"};
const KeyPath kModelName{"model", "name"};

}  // namespace

GeminiProjection GeminiProjection::of(const json::value& settings, bool official) {
  GeminiProjection out;
  const auto* root = settings.if_object();
  if (const auto* env = root ? root->if_contains("env") : nullptr; env && env->is_object()) {
    for (const auto& member : env->get_object()) {
      if (live::floor::gemini_floor_env(member.key()) && member.value().is_string()) {
        out.env.emplace_back(member.key(), member.value().get_string());
      }
    }
  }
  std::error_code ec;
  if (const auto* model = settings.find_pointer("/config/model/name", ec); model && !model->is_null()) {
    out.model = *model;
  }
  out.auth_type = std::string(official ? kGeminiOauthAuth : kGeminiApiKeyAuth);
  return out;
}

GeminiProjection GeminiProjection::proxy_contract(std::string_view proxy_url, std::string_view key) const {
  GeminiProjection out;
  for (const auto& entry : env) {
    if (entry.first == "GEMINI_MODEL") out.env.push_back(entry);
  }
  out.env.emplace_back("GOOGLE_GEMINI_BASE_URL", std::string(proxy_url));
  out.env.emplace_back("GEMINI_API_KEY", std::string(key));
  out.model = model;
  out.auth_type = std::string(kGeminiApiKeyAuth);
  return out;
}

JsonPatch GeminiProjection::settings_patch() const {
  JsonPatch patch;
  if (auth_type) {
    patch.set.push_back({kSelectedType, json::value(*auth_type)});
  } else {
    patch.remove.push_back(kSelectedType);
  }
  if (model) {
    patch.set.push_back({kModelName, *model});
  } else {
    patch.remove.push_back(kModelName);
  }
  return patch;
}

json::value GeminiProjection::to_value() const {
  json::array pairs;
  for (const auto& [key, value] : env) pairs.push_back(json::array{json::string(key), json::string(value)});
  json::object out;
  out["env"] = std::move(pairs);
  out["selectedType"] = auth_type ? json::value(*auth_type) : json::value(nullptr);
  out["modelName"] = model ? *model : json::value(nullptr);
  return out;
}

}  // namespace vevodaz::live::project
