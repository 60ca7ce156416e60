// The typed view of an OpenCode provider's settings document, read as a check before the
// document itself is written into OpenCode's configuration file. The engine never writes these
// records: the document is what gets written.
//
//   auto config = read_opencode_provider_config(provider.settings_config);
//   if (!config) log->warn("Failed to parse OpenCode provider config for '{}': {}", id, config.error().to_string());
//
// `OpenCodeProviderOptions` and `OpenCodeModel` keep every key they do not name in `extra` and
// read from an object only; the other two also take the positional (array) form.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/formats/json/record_decl.h"

namespace vevodaz {

struct OpenCodeModelLimit {
  std::optional<std::uint64_t> context;  // tokens
  std::optional<std::uint64_t> output;   // tokens

  friend bool operator==(const OpenCodeModelLimit&, const OpenCodeModelLimit&) = default;
};

struct OpenCodeModel {
  std::string name;
  std::optional<OpenCodeModelLimit> limit;
  std::optional<boost::json::object> options;
  boost::json::object extra;  // every other key, in the order read

  friend bool operator==(const OpenCodeModel&, const OpenCodeModel&) = default;
};

struct OpenCodeProviderOptions {
  std::optional<std::string> base_url;  // "baseURL"; "baseUrl" is another key and lands in `extra`
  std::optional<std::string> api_key;   // a user secret: never log it
  std::optional<std::map<std::string, std::string>> headers;
  boost::json::object extra;

  friend bool operator==(const OpenCodeProviderOptions&, const OpenCodeProviderOptions&) = default;
};

struct OpenCodeProviderConfig {
  std::string npm;  // the package implementing the provider inside OpenCode
  std::optional<std::string> name;
  OpenCodeProviderOptions options;
  std::map<std::string, OpenCodeModel> models;  // keyed by model id

  friend bool operator==(const OpenCodeProviderConfig&, const OpenCodeProviderConfig&) = default;
};

// Reads the settings document without taking it over.
[[nodiscard]] std::expected<OpenCodeProviderConfig, formats::json::JsonError> read_opencode_provider_config(
    const boost::json::value& settings);

}  // namespace vevodaz

namespace vevodaz::formats::json {

template <>
struct RecordInfo<OpenCodeModelLimit> {
  static constexpr std::string_view name = "OpenCodeModelLimit";
  static constexpr auto fields = std::make_tuple(field("context", &OpenCodeModelLimit::context).skip_if_none(),
                                                 field("output", &OpenCodeModelLimit::output).skip_if_none());
};

template <>
struct RecordInfo<OpenCodeModel> {
  static constexpr std::string_view name = "OpenCodeModel";
  static constexpr auto fields = std::make_tuple(field("name", &OpenCodeModel::name).defaulted(),
                                                 field("limit", &OpenCodeModel::limit).skip_if_none(),
                                                 field("options", &OpenCodeModel::options).skip_if_none());
  static constexpr auto extra = &OpenCodeModel::extra;
};

template <>
struct RecordInfo<OpenCodeProviderOptions> {
  static constexpr std::string_view name = "OpenCodeProviderOptions";
  static constexpr auto fields =
      std::make_tuple(field("baseURL", &OpenCodeProviderOptions::base_url).skip_if_none(),
                      field("apiKey", &OpenCodeProviderOptions::api_key).skip_if_none(),
                      field("headers", &OpenCodeProviderOptions::headers).skip_if_none());
  static constexpr auto extra = &OpenCodeProviderOptions::extra;
};

template <>
struct RecordInfo<OpenCodeProviderConfig> {
  static constexpr std::string_view name = "OpenCodeProviderConfig";
  static constexpr auto fields = std::make_tuple(field("npm", &OpenCodeProviderConfig::npm).defaulted(),
                                                 field("name", &OpenCodeProviderConfig::name).skip_if_none(),
                                                 field("options", &OpenCodeProviderConfig::options).defaulted(),
                                                 field("models", &OpenCodeProviderConfig::models).defaulted());
};

// Compiled once, in opencode_provider_config_json.cc.
extern template struct Codec<OpenCodeModelLimit>;
extern template struct Codec<OpenCodeModel>;
extern template struct Codec<OpenCodeProviderOptions>;
extern template struct Codec<OpenCodeProviderConfig>;

}  // namespace vevodaz::formats::json
