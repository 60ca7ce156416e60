/*
 * Exercises the Pi models store and its usage-credential helpers against real files in a temporary
 * home. Most tests put raw text on disk, run operations, then compare the returned value or error
 * text and the exact bytes left behind, so a refused operation must also prove that it wrote
 * nothing. Values go in through doc and come out through compact, which keeps member order
 * visible, while failures come out through error_of. The before-write hook outlives a single call,
 * so it has to be cleared once a test has used it.
 */
#include "engine/tools/pi_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/core/provider.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/settings/accessors.h"
#include "engine/settings/store.h"
#include "engine/tools/usage_credentials.h"
#include "testing/temp_home.h"

namespace vevodaz::pi_config {
namespace {

namespace fs = std::filesystem;
namespace fj = formats::json;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// Bad JSON records a failure but does not stop the test: the caller goes on with a JSON null.
boost::json::value doc(std::string_view text) {
  auto v = fj::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nullptr);
}
// A value that cannot be written becomes "?", which is not JSON and so cannot match an expected
// document.
std::string compact(const boost::json::value& v) { return fj::write_compact(v).value_or("?"); }
// Success gives "ok", so an operation that wrongly succeeds shows up as a plain text mismatch. The
// rendered text starts with the error kind: "无效输入" is invalid input, "并发冲突" a conflict and "配置错误"
// a configuration error.
template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

class PiConfigTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // Runs even when an ASSERT leaves the test early. The hook captures locals of the test by
  // reference, so it must not survive into the next one.
  void TearDown() override { set_before_write_hook_for_tests(nullptr); }
  fs::path dir() const { return home_.path() / ".pi" / "agent"; }
  fs::path file() const { return dir() / "models.json"; }
  // Writes directly, not through pi_config, so it can also stand for another program changing the
  // file.
  void put(std::string_view text) const { home_.write(".pi/agent/models.json", text); }
  // None means that there is no file, which differs from an empty string for an empty file.
  std::optional<std::string> bytes() const { return read_file(file()); }
};

TEST_F(PiConfigTest, AgentDirectorySources) {
  EXPECT_EQ(get_pi_agent_dir().value(), dir());
  home_.set_env("PI_CODING_AGENT_DIR", "");
  EXPECT_EQ(get_pi_agent_dir().value(), dir());
  home_.set_env("PI_CODING_AGENT_DIR", "~/custom");
  EXPECT_EQ(get_pi_agent_dir().value(), home_.path() / "custom");
  home_.set_env("PI_CODING_AGENT_DIR", "relative/dir");
  EXPECT_EQ(error_of(get_pi_agent_dir()),
            "无效输入: PI_CODING_AGENT_DIR must resolve to an absolute directory: relative/dir");
  // The variable still holds the relative path that has just failed. Success here shows that the
  // override is taken first and the variable is not consulted.
  settings::write_settings()->pi_config_dir = "~/over";
  EXPECT_EQ(get_pi_agent_dir().value(), home_.path() / "over");
  settings::write_settings()->pi_config_dir.reset();
}

TEST_F(PiConfigTest, NoFileIsAnEmptyCatalogAndTheFirstInsertCreatesIt) {
  EXPECT_EQ(compact(read_pi_native_providers().value()), "{}");
  EXPECT_FALSE(pi_provider_exists("a").value());
  EXPECT_FALSE(read_pi_native_provider("a").value().has_value());
  // The three reads above must not create the directory; only the insert below may.
  EXPECT_FALSE(fs::exists(dir()));

  ASSERT_TRUE(insert_pi_provider("a", doc(R"({"baseUrl":"https://a/v1","name":"A","models":[]})")).value());
  EXPECT_EQ(bytes(),
            "{\n"
            "  \"providers\": {\n"
            "    \"a\": {\n"
            "      \"baseUrl\": \"https://a/v1\",\n"
            "      \"name\": \"A\",\n"
            "      \"models\": []\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_EQ(file_mode(dir()), 0700u);
  EXPECT_TRUE(pi_provider_exists("a").value());
}

TEST_F(PiConfigTest, Json5IsReadAndEveryWriteIsStrictPrettyJson) {
  // Covers comments, bare keys, single quotes, trailing commas and a hex number: 0x10 is read as
  // 16.
  put("// Pi's models\n{\n  theme: 'x', providers: { b: {baseUrl: 'https://b', /* n */ n: 0x10,}, },\n  tail: [1,],\n}\n");
  // The insert below lists "n" before "baseUrl", yet counts as equal to the stored entry, because
  // member order does not matter when objects are compared.
  const auto original = bytes();
  // Decisions that write nothing leave the file byte for byte.
  EXPECT_FALSE(insert_pi_provider("b", doc(R"({"n":16,"baseUrl":"https://b"})")).value());
  EXPECT_FALSE(remove_pi_provider_inner("zz", std::nullopt).value().has_value());
  EXPECT_FALSE(replace_pi_provider_if_present("zz", doc("{}")).value().has_value());
  ASSERT_TRUE(restore_pi_provider_if_missing("b", doc(R"({"baseUrl":"https://b","n":16})")).has_value());
  EXPECT_EQ(bytes(), original);

  // Adding one entry rewrites the whole document: the comments go and 0x10 becomes 16, but "tail"
  // stays behind "providers".
  ASSERT_TRUE(insert_pi_provider("c", doc(R"({"baseUrl":"https://c"})")).value());
  EXPECT_EQ(bytes(),
            "{\n"
            "  \"theme\": \"x\",\n"
            "  \"providers\": {\n"
            "    \"b\": {\n"
            "      \"baseUrl\": \"https://b\",\n"
            "      \"n\": 16\n"
            "    },\n"
            "    \"c\": {\n"
            "      \"baseUrl\": \"https://c\"\n"
            "    }\n"
            "  },\n"
            "  \"tail\": [\n"
            "    1\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(file_mode(file()), 0600u);
}

TEST_F(PiConfigTest, EntryOperations) {
  put(R"({"providers":{"a":{"v":1},"b":{"v":2},"c":{"v":3}},"after":true})");
  // Insert over a different value is refused; replacing keeps the position.
  EXPECT_EQ(error_of(insert_pi_provider("a", doc(R"({"v":9})"))),
            "无效输入: Pi provider key 'a' already exists in models.json");
  // The result is the old value, {"v":2}; the new one is seen by the read that follows.
  EXPECT_EQ(compact(replace_pi_provider_if_present("b", doc(R"({"v":20})")).value().value()), R"({"v":2})");
  EXPECT_EQ(compact(read_pi_native_providers().value()), R"({"a":{"v":1},"b":{"v":20},"c":{"v":3}})");
  // Removing the first of three moves the last into its place.
  EXPECT_EQ(compact(remove_pi_provider_inner("a", std::nullopt).value().value()), R"({"v":1})");
  EXPECT_EQ(compact(read_pi_native_providers().value()), R"({"c":{"v":3},"b":{"v":20}})");
  // Restoring a missing entry appends it.
  ASSERT_TRUE(restore_pi_provider_if_missing("a", doc(R"({"v":1})")).has_value());
  // An undone removal does not bring back the old order: a, b, c became c, b on removal and is now
  // c, b, a.
  EXPECT_EQ(compact(read_pi_native_providers().value()), R"({"c":{"v":3},"b":{"v":20},"a":{"v":1}})");

  // The conditional forms refuse a value that is no longer the one expected.
  const auto before = bytes();
  // "b" holds 20 by now, so an expected value of 2 is stale.
  EXPECT_EQ(error_of(replace_pi_provider("b", doc(R"({"v":2})"), doc(R"({"v":3})"))),
            "并发冲突: Pi provider 'b' changed outside Vevodaz");
  EXPECT_EQ(error_of(replace_pi_provider("zz", doc(R"({"v":2})"), doc(R"({"v":3})"))),
            "并发冲突: Pi provider 'zz' is no longer present in models.json");
  EXPECT_EQ(error_of(remove_pi_provider_if_matches("b", doc(R"({"v":2})"))),
            "并发冲突: Pi provider 'b' changed outside Vevodaz");
  EXPECT_EQ(error_of(restore_pi_provider_if_missing("b", doc(R"({"v":2})"))),
            "并发冲突: cannot restore Pi provider 'b' because another value now owns the key");
  EXPECT_EQ(bytes(), before);
  // With the right expectation, 20 becomes 2 and the entry can then be removed. The second removal
  // finds no entry, which gives false and not a conflict.
  ASSERT_TRUE(replace_pi_provider("b", doc(R"({"v":20})"), doc(R"({"v":2})")).has_value());
  EXPECT_TRUE(remove_pi_provider_if_matches("b", doc(R"({"v":2})")).value());
  EXPECT_FALSE(remove_pi_provider_if_matches("b", doc(R"({"v":2})")).value());

  // Bad keys and values are refused before the file is read.
  EXPECT_EQ(error_of(insert_pi_provider(" \t", doc("{}"))), "无效输入: Pi provider key cannot be empty");
  // The key is valid here, so the refusal comes from the value check.
  EXPECT_EQ(error_of(insert_pi_provider("k", doc("[]"))), "无效输入: Pi provider configuration must be an object");
}

TEST_F(PiConfigTest, DocumentWithoutProvidersGetsThemLast) {
  put(R"({"x":1})");
  EXPECT_EQ(compact(read_pi_native_providers().value()), "{}");
  ASSERT_TRUE(insert_pi_provider("a", doc("{}")).value());
  // Parsed and compacted again so that only content and order count: "providers" lands after "x".
  EXPECT_EQ(compact(doc(*bytes())), R"({"x":1,"providers":{"a":{}}})");
}

TEST_F(PiConfigTest, BadFilesFailEveryOperationAndAreNeverWritten) {
  const std::string path = file().string();
  struct Case {
    std::string text;
    // Only a prefix, since the parser's own detail follows in some of the messages.
    std::string error;
  };
  // An empty file is a parse error, unlike a missing one, which reads as an empty catalog. The
  // byte 0xFF must be reported as bad UTF-8 and not as bad syntax.
  const std::vector<Case> cases = {
      {"", "配置错误: Pi models file is not valid JSON/JSONC (" + path + "): "},
      {"[]", "配置错误: Pi models root must be an object: " + path},
      {R"({"providers":"x"})", "配置错误: Pi models 'providers' must be an object: " + path},
      {"{a:\xFF}", "配置错误: Pi models file must be UTF-8 (" + path + "): "},
      {"{a:", "配置错误: Pi models file is not valid JSON/JSONC (" + path + "): "},
  };
  for (const auto& c : cases) {
    put(c.text);
    // Two reads and two writers all run before the first check. The removal must fail as well:
    // answering "none" would hide that the file could not be understood.
    for (const std::string& e : {error_of(read_pi_native_providers()), error_of(pi_provider_exists("a")),
                                 error_of(insert_pi_provider("a", doc("{}"))),
                                 error_of(remove_pi_provider_inner("a", std::nullopt))}) {
      EXPECT_TRUE(e.starts_with(c.error)) << c.text << " -> " << e;
    }
    EXPECT_EQ(bytes(), c.text);
  }
}

TEST_F(PiConfigTest, NonFiniteNumbersAreNeverWrittenAsNull) {
  // Neither number is in the entry being inserted. NaN sits in another provider and Infinity
  // outside "providers", but the insert still fails because the whole document is serialised.
  const std::string text = "{providers: {a: {n: NaN}}, big: Infinity}";
  put(text);
  auto r = insert_pi_provider("b", doc("{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("JSON 序列化失败: ")) << r.error().to_string();
  EXPECT_EQ(bytes(), text);
}

TEST_F(PiConfigTest, SizeCapIsOneMebibyte) {
  const std::string head = R"({"providers":{}})";
  // The head is 16 bytes, so 1,048,560 spaces bring the file to exactly 1,048,576 bytes, the
  // largest size accepted.
  std::string exact = head + std::string(1048576 - head.size(), ' ');
  put(exact);
  EXPECT_EQ(compact(read_pi_native_providers().value()), "{}");
  // One more space gives 1,048,577 bytes. Padding counts, as the limit is on the file's size and
  // not on its content.
  put(exact + " ");
  const std::string size_error = "无效输入: Pi models file exceeds the 1 MiB limit: " + file().string();
  EXPECT_EQ(error_of(read_pi_native_providers()), size_error);
  EXPECT_EQ(error_of(insert_pi_provider("a", doc("{}"))), size_error);
  EXPECT_EQ(bytes()->size(), 1048577u);
}

TEST_F(PiConfigTest, ChangeBetweenReadAndWriteIsRefused) {
  struct Case {
    std::optional<std::string> before;  // none: no file when the operation reads
    std::optional<std::string> meanwhile;  // none: the other program deletes the file
  };
  // In order: the file is changed, deleted and created between the read and the write. Absence is
  // thus a state that is compared too.
  const std::vector<Case> cases = {
      {R"({"providers":{}})", R"({"providers":{"theirs":{}}})"},
      {R"({"providers":{}})", std::nullopt},
      {std::nullopt, R"({"providers":{"theirs":{}}})"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The error_code form does not throw when the file is already absent, as it is on the first
    // pass and after the deletion case.
    fs::remove(file(), ec);
    if (c.before) put(*c.before);
    set_before_write_hook_for_tests([&](const fs::path&) {
      if (c.meanwhile) put(*c.meanwhile);
      else fs::remove(file());
    });
    EXPECT_EQ(error_of(insert_pi_provider("ours", doc("{}"))),
              "并发冲突: Pi models.json changed outside Vevodaz: " + file().string());
    // Cleared before the next pass, because the lambda refers to this pass's case.
    set_before_write_hook_for_tests(nullptr);
    // The other program's result must stand, so a deleted file is not created again.
    EXPECT_EQ(bytes(), c.meanwhile);
  }
}

TEST(PiUsageTest, BaseUrlAndUsageKey) {
  EXPECT_EQ(provider_base_url(doc(R"({"baseUrl":"u/"})")).value_or("x"), "u/");
  // The empty top-level text and the model without a "baseUrl" are both skipped, which leaves
  // "m2".
  EXPECT_EQ(provider_base_url(doc(R"({"baseUrl":"","models":[{},{"baseUrl":"m2"}]})")).value_or("x"), "m2");
  EXPECT_EQ(error_of(provider_base_url(doc("[]"))), "无效输入: Pi provider configuration must be an object");
  EXPECT_EQ(error_of(provider_base_url(doc("{}"))), "无效输入: Pi provider has no request URL");

  ::vevodaz::testing::TempHome home;
  home.set_env("VZ_PI_A", "alpha");
  home.set_env("VZ_PI_EMPTY", "");
  // Unset explicitly, so a variable inherited from the surrounding environment cannot change the
  // result.
  home.unset_env("VZ_PI_UNSET");
  struct Case {
    std::string_view in, out;
  };
  // A bare name ends at the first character that cannot belong to it, so "$VZ_PI_A-x" gives
  // "alpha-x", while "bc" can follow directly only after braces. Text that forms no reference
  // stays as it is: a lone "$", a name starting with a digit, empty braces or a missing closing
  // brace. An unset variable empties everything, including the "pre-" before it.
  const std::vector<Case> cases = {
      {"!cat ~/.key", ""},        {"plain", "plain"},          {"", ""},
      {"$$", "$"},                {"a$!b", "a!b"},             {"x$", "x$"},
      {"$1abc", "$1abc"},         {"${}", "${}"},              {"${1A}", "${1A}"},
      {"${VZ_PI_A}bc", "alphabc"}, {"$VZ_PI_A-x", "alpha-x"},  {"pre-$VZ_PI_UNSET", ""},
      {"$VZ_PI_EMPTY", ""},       {"${VZ_PI_A", "${VZ_PI_A"},  {"k ${VZ_PI_A} $", "k alpha $"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_usage_api_key(c.in), c.out) << c.in;

  // The provider record reads Pi's settings through the reader the tool layer registers.
  tools::install_usage_credential_readers();
  Provider p;
  // The URL comes from the second model and loses its final slash on this path, although
  // provider_base_url itself keeps it, as "u/" above shows.
  p.settings_config = doc(R"({"baseUrl":"","models":[{"id":"a"},{"baseUrl":"https://pi/"}],"apiKey":"${VZ_PI_A}-x"})");
  EXPECT_EQ(p.resolve_usage_credentials(AppType::Pi, nullptr), (std::pair<std::string, std::string>{"https://pi", "alpha-x"}));
  // No URL and a command as key give two empty strings, not an error.
  p.settings_config = doc(R"({"apiKey":"!cat key"})");
  EXPECT_EQ(p.resolve_usage_credentials(AppType::Pi, nullptr), (std::pair<std::string, std::string>{}));
}

}  // namespace
}  // namespace vevodaz::pi_config
