// The list-of-texts JSON column's reader, kept out of rows.h so the files that read rows do not
// compile the record framework's readers.
#include "engine/database/rows.h"

#include "engine/formats/json/record.h"

namespace vevodaz::database {

std::expected<std::vector<std::string>, formats::json::JsonError> JsonColumnCodec<std::vector<std::string>>::decode(
    std::string_view text) {
  return formats::json::read_text<std::vector<std::string>>(text);
}

}  // namespace vevodaz::database
