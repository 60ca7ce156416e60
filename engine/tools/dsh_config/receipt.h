// Bringing new DeepSeek Harness profiles in line with the engine: the sync receipt
// (.vantrel-profile-sync.json, a compact JSON list of the profile names already initialised) and
// the initialisation that gives a target profile not yet in the receipt (a headless or acp profile
// that appeared later) the engine's providers and MCP servers, then records it.
//
//   if (VZ_TRY(bool pending, dsh_config::has_uninitialized_profiles()); pending)
//     VZ_TRY_VOID(dsh_config::initialize_profiles_and_commit(providers, servers));
//
// A provider or server that some profile already holds is copied from the first profile holding
// it (node and item as they are, ids kept), not rebuilt from the database. A profile that holds
// any of the providers (or servers) already gets none of that kind added. The receipt only grows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "engine/core/error.h"

namespace vevodaz::dsh_config {

// The recorded profile names; none for a blank text. Anything but a JSON array of texts is the
// AppError::Config "Invalid DeepSeek Harness profile sync receipt".
[[nodiscard]] Result<std::vector<std::string>> parse_profile_receipt(std::string_view text);

// Whether some target profile's name is missing from the receipt.
[[nodiscard]] Result<bool> has_uninitialized_profiles();

// Initialises every target profile missing from the receipt with `providers` (provider id ->
// settings) and `servers` (server id -> MCP spec), in one transaction over the credentials file,
// the target profiles and the receipt. Nothing is read when both are empty, nothing locked when
// every profile is recorded.
[[nodiscard]] Result<void> initialize_profiles_and_commit(const boost::json::object& providers,
                                                          const boost::json::object& servers);

}  // namespace vevodaz::dsh_config
