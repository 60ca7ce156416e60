// Kimi Code's TOML as JSON and back, over the lossless document (formats::tomldoc), so tables keep
// the order the file gives them.
#pragma once

#include <expected>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/formats/tomldoc/item.h"

namespace vevodaz::kimi_config {

// A document's root table as JSON: tables and inline tables become objects in their order,
// arrays of tables arrays of objects, date/times their text. Never fails.
boost::json::object toml_to_json(const formats::tomldoc::Item& root);

// A JSON object as a root table: its object members become [header] tables, objects below those
// [header] tables too, anything deeper inline tables. The message names what TOML cannot hold
// (null, an integer beyond 64-bit signed) and where.
std::expected<formats::tomldoc::Item, std::string> json_to_toml(const boost::json::object& root);

}  // namespace vevodaz::kimi_config
