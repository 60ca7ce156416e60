// Every localized text of the GitHub Copilot CLI module in one table: its dotted key, its Chinese
// and its English text, with "{}" where a value goes in.
//
//   return std::unexpected(copilot_config::localized(Text::MissingModel));
//   return std::unexpected(copilot_config::localized(Text::DuplicateModel, {provider, id}, {id, provider}));
//
// Values fill the "{}" marks in order; a text that names its values in another order in the two
// languages gets a list per language. Inserted values are never scanned for marks themselves.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "engine/core/error.h"

namespace vevodaz::copilot_config {

enum class Text : std::uint8_t {
  // Reading the files.
  ConfigMissing,   // settings.json is missing (live settings)
  InvalidUtf8,     // providers.json: path, decoder error
  InvalidJson,     // providers.json: path, parser error
  InvalidShape,    // providers.json: path
  ModelsNotArray,  // a provider's models
  ModelNotObject,  // one model of a provider
  // Writing providers.json.
  ProviderExists,  // provider id
  Changed,         // providers.json changed by another program: path
  // Settings checks.
  NotObject,                // V1
  InvalidReasoningEffort,   // V2: the list
  EnvNotObject,             // V3
  EnvControlChars,          // V4: variable
  EnvNotString,             // V5: variable
  InvalidProviderId,        // C1: id, 64
  ProviderNotObject,        // C2
  InvalidBaseUrl,           // C3: base URL
  MissingModel,             // C4
  ControlChars,             // C5: path
  // Document checks.
  DocumentNotObject,        // D1
  ProvidersNotArray,        // D2
  DocumentModelsNotArray,   // D3
  MustBeObject,             // D4: label or path
  MissingName,              // D5: position label
  NameWithSlash,            // D6: card label
  DuplicateCard,            // D7: card label
  WebsocketsNeedResponses,  // D8: card label
  MissingBaseUrl,           // D9: card label
  MissingId,                // D10: position label
  MissingProvider,          // D11: id
  UnknownProvider,          // D12: id, provider
  DuplicateModel,           // D13: provider, id / id, provider
  OutputNotBelowContext,    // D14: model label
  NotOneOf,                 // H1: label, key, list / key, label, list
  WrongKind,                // H2: label, key, kind / key, label, kind
  UnknownKey,               // H3: label, key
  SystemMessageMode,        // S1: path
  ReplaceNeedsContent,      // S2: path
  SectionsNotObject,        // S3: path
  MissingAction,            // S4: section path
  // The default-model guard.
  DefaultCannotRemove,      // G1: provider
  DefaultModelCannotDrop,   // G2: provider, model
};

struct TextRow {
  Text text;
  std::string_view key;
  std::string_view zh;
  std::string_view en;
};

// The whole table, in the order of `Text`.
std::span<const TextRow> text_table();
const TextRow& row_of(Text text);

// The localized error of `text` with the same values in both languages.
AppError localized(Text text, std::initializer_list<std::string_view> values = {});
// The localized error of `text` with each language's values in that language's order.
AppError localized(Text text, std::initializer_list<std::string_view> zh_values,
                   std::initializer_list<std::string_view> en_values);

}  // namespace vevodaz::copilot_config
