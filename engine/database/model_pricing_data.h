// The built-in model price table and the corrections of outdated built-in prices. Internal to the
// database module; prices are decimal text and are stored and compared as text.
#pragma once

#include <array>
#include <string_view>

namespace vevodaz::database {

struct ModelPriceSeed {
  std::string_view model_id;
  std::string_view display_name;
  std::string_view input;
  std::string_view output;
  std::string_view cache_read;
  std::string_view cache_creation;
};

// A row holding exactly the old prices (all four, as text) gets the display name and new prices.
struct ModelPriceRepair {
  std::string_view model_id;
  std::string_view display_name;
  std::string_view new_input, new_output, new_cache_read, new_cache_creation;
  std::string_view old_input, old_output, old_cache_read, old_cache_creation;
};

extern const std::array<ModelPriceSeed, 243> kModelPriceSeeds;
extern const std::array<ModelPriceRepair, 58> kModelPriceRepairs;

}  // namespace vevodaz::database
