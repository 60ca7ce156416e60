// The promises the import-link reader makes about any text it is given, checked on its result;
// the import-link fuzz target and the replay of its kept corpus (testdata/) share them.
//
//   if (auto broken = link_checks::check_import_link(text)) report(*broken);
//
// A link either gives a record or an invalid-input error whose message is one of the reader's
// own (never a crash, never another kind of error). A record keeps to its resource: version
// "v1", only the fields its resource reads, each inside what its reader accepts (tool names,
// http(s) homepage and endpoints, a normalised icon, a public https icon URL, values no catalog
// tool would expand). The record, written back as a link, reads as the same record (but for an
// icon URL whose serialisation outgrew the 2048 bytes the reader takes); the scheme in
// other letter cases and an added fragment change nothing; reading a link twice gives the same
// result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/deeplink/request.h"

namespace vevodaz::deeplink::link_checks {

// The first promise the reader breaks on `link`, or none.
std::optional<std::string> check_import_link(std::string_view link);

// What in `request` lies outside what the reader of its resource accepts, or none.
std::optional<std::string> check_import_record(const DeepLinkImportRequest& request);

// `request` as a link: "vevodaz://v1/import?resource=..." and each field present as its
// parameter, every byte but A-Z a-z 0-9 "-" "." "_" "~" percent-encoded.
std::string write_import_link(const DeepLinkImportRequest& request);

}  // namespace vevodaz::deeplink::link_checks
