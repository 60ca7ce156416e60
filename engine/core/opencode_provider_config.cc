/*
 * Reads a provider's settings into typed form through the shared record reader, whose error is
 * returned unchanged.
 */
#include "engine/core/opencode_provider_config.h"

#include "engine/formats/json/record.h"

namespace vevodaz {

std::expected<OpenCodeProviderConfig, formats::json::JsonError> read_opencode_provider_config(
    const boost::json::value& settings) {
  return formats::json::read_value<OpenCodeProviderConfig>(settings);
}

}  // namespace vevodaz
