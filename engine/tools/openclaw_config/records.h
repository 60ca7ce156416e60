// The typed records of OpenClaw's configuration: a provider entry of `models.providers` with its
// models, and the agent defaults at `agents.defaults`.
//
//   auto entry = formats::json::read_value<OpenClawProviderConfig>(settings);   // "missing field `id`", ...
//   boost::json::value out = formats::json::to_value(*entry);                   // fields, then extra keys
//
// Every record keeps the keys it does not declare in `extra`, so reading and writing one again
// loses nothing; written, its declared fields come first (in the order below, optional ones only
// when present, lists and maps only when they have entries), then the extra keys. A model without
// "id" and a default model without "primary" do not read ("missing field `id`"). Maps are keyed in
// byte order; their order in the file is not kept. A legacy "timeout" of the agent defaults is an
// extra key when read; `set_agents_defaults` drops it when writing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>

#include "engine/formats/json/record_decl.h"

namespace vevodaz::openclaw_config {

// What a model costs per token, input and output; both required.
struct OpenClawModelCost {
  double input = 0;
  double output = 0;
  boost::json::object extra;
  friend bool operator==(const OpenClawModelCost&, const OpenClawModelCost&) = default;
};

// One model a provider serves.
struct OpenClawModelEntry {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> alias;
  std::optional<OpenClawModelCost> cost;
  std::optional<std::uint32_t> context_window;
  boost::json::object extra;
  friend bool operator==(const OpenClawModelEntry&, const OpenClawModelEntry&) = default;
};

// One entry of `models.providers`. `api_key` is a user secret: never log it.
struct OpenClawProviderConfig {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> api;
  std::vector<OpenClawModelEntry> models;
  std::map<std::string, std::string> headers;
  boost::json::object extra;
  friend bool operator==(const OpenClawProviderConfig&, const OpenClawProviderConfig&) = default;
};

// The agents' default model ("provider/model") and its fallbacks in order.
struct OpenClawDefaultModel {
  std::string primary;
  std::vector<std::string> fallbacks;
  boost::json::object extra;
  friend bool operator==(const OpenClawDefaultModel&, const OpenClawDefaultModel&) = default;
};

// One entry of the agents' model catalog.
struct OpenClawModelCatalogEntry {
  std::optional<std::string> alias;
  boost::json::object extra;
  friend bool operator==(const OpenClawModelCatalogEntry&, const OpenClawModelCatalogEntry&) = default;
};

// `agents.defaults`. `models`, when present, is written even when empty.
struct OpenClawAgentsDefaults {
  std::optional<OpenClawDefaultModel> model;
  std::optional<std::map<std::string, OpenClawModelCatalogEntry>> models;
  boost::json::object extra;
  friend bool operator==(const OpenClawAgentsDefaults&, const OpenClawAgentsDefaults&) = default;
};

}  // namespace vevodaz::openclaw_config

namespace vevodaz::formats::json {

template <>
struct RecordInfo<openclaw_config::OpenClawModelCost> {
  using T = openclaw_config::OpenClawModelCost;
  static constexpr std::string_view name = "OpenClawModelCost";
  static constexpr auto fields = std::make_tuple(field("input", &T::input), field("output", &T::output));
  static constexpr auto extra = &T::extra;
};

template <>
struct RecordInfo<openclaw_config::OpenClawModelEntry> {
  using T = openclaw_config::OpenClawModelEntry;
  static constexpr std::string_view name = "OpenClawModelEntry";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name).skip_if_none(), field("alias", &T::alias).skip_if_none(),
      field("cost", &T::cost).skip_if_none(), field("contextWindow", &T::context_window).skip_if_none());
  static constexpr auto extra = &T::extra;
};

template <>
struct RecordInfo<openclaw_config::OpenClawProviderConfig> {
  using T = openclaw_config::OpenClawProviderConfig;
  static constexpr std::string_view name = "OpenClawProviderConfig";
  static constexpr auto fields = std::make_tuple(
      field("baseUrl", &T::base_url).skip_if_none(), field("apiKey", &T::api_key).skip_if_none(),
      field("api", &T::api).skip_if_none(), field("models", &T::models).defaulted().skip_if_empty(),
      field("headers", &T::headers).defaulted().skip_if_empty());
  static constexpr auto extra = &T::extra;
};

template <>
struct RecordInfo<openclaw_config::OpenClawDefaultModel> {
  using T = openclaw_config::OpenClawDefaultModel;
  static constexpr std::string_view name = "OpenClawDefaultModel";
  static constexpr auto fields =
      std::make_tuple(field("primary", &T::primary), field("fallbacks", &T::fallbacks).defaulted().skip_if_empty());
  static constexpr auto extra = &T::extra;
};

template <>
struct RecordInfo<openclaw_config::OpenClawModelCatalogEntry> {
  using T = openclaw_config::OpenClawModelCatalogEntry;
  static constexpr std::string_view name = "OpenClawModelCatalogEntry";
  static constexpr auto fields = std::make_tuple(field("alias", &T::alias).skip_if_none());
  static constexpr auto extra = &T::extra;
};

template <>
struct RecordInfo<openclaw_config::OpenClawAgentsDefaults> {
  using T = openclaw_config::OpenClawAgentsDefaults;
  static constexpr std::string_view name = "OpenClawAgentsDefaults";
  static constexpr auto fields =
      std::make_tuple(field("model", &T::model).skip_if_none(), field("models", &T::models).skip_if_none());
  static constexpr auto extra = &T::extra;
};

// Compiled once, in records_json.cc.
extern template struct Codec<openclaw_config::OpenClawModelCost>;
extern template struct Codec<openclaw_config::OpenClawModelEntry>;
extern template struct Codec<openclaw_config::OpenClawProviderConfig>;
extern template struct Codec<openclaw_config::OpenClawDefaultModel>;
extern template struct Codec<openclaw_config::OpenClawModelCatalogEntry>;
extern template struct Codec<openclaw_config::OpenClawAgentsDefaults>;

}  // namespace vevodaz::formats::json
