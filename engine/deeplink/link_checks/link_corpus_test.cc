// Every kept fuzz input of the import-link reader goes through the same promise checks as the
// fuzz target, so an input that once broke a promise keeps being checked without a fuzzer.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/deeplink/link_checks/link_promises.h"
#include "engine/deeplink/parser.h"
#include "testing/temp_home.h"

namespace vevodaz::deeplink::link_checks {
namespace {

namespace fs = std::filesystem;

// Oh My Pi's key check reads the environment and the ".env" files of the home.
class ImportLinkCorpus : public vevodaz::testing::TempHomeTest {};

// The corpus path is relative, so the test has to run from a directory that holds testdata.
TEST_F(ImportLinkCorpus, EveryKeptLinkKeepsThePromises) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator("testdata/import_links")) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // A directory iterator gives entries in no set order; sorting makes failures appear in the same
  // order on each run.
  std::sort(files.begin(), files.end());
  // Without this stop an empty directory would pass, since the loop below would check nothing.
  ASSERT_FALSE(files.empty()) << "no corpus in testdata/import_links";
  for (const fs::path& file : files) {
    // Binary mode keeps line endings and other bytes as stored, so the reader gets the exact
    // input.
    std::ifstream in(file, std::ios::binary);
    const std::string link(std::istreambuf_iterator<char>(in), {});
    const std::optional<std::string> broken = check_import_link(link);
    // The streamed part is evaluated only when the expectation fails, so broken is dereferenced
    // only when it holds a message.
    EXPECT_FALSE(broken.has_value()) << file.filename().string() << ": " << *broken;
  }
}

// The checks themselves catch what they are for.
TEST(ImportLinkChecks, AWrittenRecordReadsAsItself) {
  // The link mixes escapes with values the reader rewrites: "A%20%26%20B%2B" becomes "A & B+", and
  // the icon URL loses its capitals and its default port 443.
  auto read = parse_deeplink_url(
      "vevodaz://v1/import?resource=provider&app=codex&name=A%20%26%20B%2B&endpoint=https://a.example/v1,"
      "%20https://b.example&icon=%20Relay%20&iconUrl=https://CDN.example.com:443&enabled=false"
      "&usageAutoInterval=%2B7&notes=%E4%B8%AD");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  auto again = parse_deeplink_url(write_import_link(*read));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, *read);
  EXPECT_EQ(again->name, "A & B+");
  EXPECT_EQ(again->icon_url, "https://cdn.example.com/");
}

TEST(ImportLinkChecks, CatchRecordsOutsideTheirResource) {
  auto read = parse_deeplink_url("vevodaz://v1/import?resource=provider&app=pi&name=a&model=m");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // The unspoiled record has to pass first, or each case below could be refused for a fault it did
  // not add.
  ASSERT_EQ(check_import_record(*read), std::nullopt);
  struct Case {
    const char* what;
    void (*spoil)(DeepLinkImportRequest&);
  };
  // Each case breaks one rule of a valid pi provider. "grok" is a name the MCP list knows and the
  // provider list does not, and the ftp address comes second, so a check of the first endpoint
  // alone would miss it.
  const Case cases[] = {
      {"a skill's field", [](DeepLinkImportRequest& r) { r.repo = "o/n"; }},
      {"an unknown tool", [](DeepLinkImportRequest& r) { r.app = "grok"; }},
      {"no model for pi", [](DeepLinkImportRequest& r) { r.model = " "; }},
      {"an ftp endpoint", [](DeepLinkImportRequest& r) { r.endpoint = "https://a.example,ftp://b.example"; }},
      {"an icon not normalised", [](DeepLinkImportRequest& r) { r.icon = "Relay"; }},
      {"an http icon URL", [](DeepLinkImportRequest& r) { r.icon_url = "http://cdn.example.com/"; }},
      {"an icon URL of an address", [](DeepLinkImportRequest& r) { r.icon_url = "https://127.0.0.1/"; }},
      {"an apiFormat pi cannot use", [](DeepLinkImportRequest& r) { r.api_format = "gemini"; }},
      {"a value pi expands", [](DeepLinkImportRequest& r) { r.api_key = "$OPENAI_API_KEY"; }},
      {"a kept configUrl", [](DeepLinkImportRequest& r) { r.config_url = "https://x.example/c"; }},
      {"text that is not UTF-8", [](DeepLinkImportRequest& r) { r.notes = "\xFF"; }},
      {"another version", [](DeepLinkImportRequest& r) { r.version = "v2"; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one spoiled field from hiding the next.
    DeepLinkImportRequest spoiled = *read;
    c.spoil(spoiled);
    // Only the presence of a fault is asserted, not its wording.
    EXPECT_NE(check_import_record(spoiled), std::nullopt) << c.what;
  }
}

}  // namespace
}  // namespace vevodaz::deeplink::link_checks
