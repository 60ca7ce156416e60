/*
 * Runs set_provider and save_and_commit against real files under a temporary home and compares the
 * results byte for byte. Most tests follow one pattern: seed files, take a snapshot of the whole
 * data directory, make the call, then compare again, so a stray lock file or temporary shows up as
 * an extra entry. Success is checked against literal YAML texts, refusals against error keys or
 * full messages. The database is only a lambda, which lets a test count its runs, look at the
 * files while the locks are held, or make it fail.
 */
#include "engine/tools/dsh_config/save_and_commit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <map>
#include <stdexcept>

#include "testing/fake_process_table.h"
#include "testing/temp_home.h"

namespace vevodaz::dsh_config {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;

// The key "sk-gw" must end up in kCredentials alone; the node in kGatewayItem carries only the
// reference name VANTREL_DSH_GW in apiKeyEnv. Changing a field here means changing those two texts
// as well.
const char* kGateway = R"({
  "name": "Gateway", "api": "openai-completions",
  "options": {"baseURL": "http://127.0.0.1:8080/v1", "apiKey": "sk-gw"},
  "models": {"gpt-5": {"limit": {"context": 400000, "output": 128000}}}
})";

// The node keeps the settings' key order rules: removing "name" moves "models" to the front, and
// a model's "limit" gives way to its last key.
const std::string kGatewayItem =
    "- id: llm-pi-ai\n"
    "  config:\n"
    "    providers:\n"
    "      gw:\n"
    "        models:\n"
    "          - maxTokens: 128000\n"
    "            id: gpt-5\n"
    "            contextWindow: 400000\n"
    "        api: openai-completions\n"
    "        displayName: Gateway\n"
    "        baseURL: http://127.0.0.1:8080/v1\n"
    "        apiKeyEnv: VANTREL_DSH_GW\n";

// The whole document as it is created when none exists. The delete test compares with it again,
// since removing a provider must leave the stored key.
const std::string kCredentials =
    "version: 1\n"
    "refs:\n"
    "  VANTREL_DSH_GW: sk-gw\n"
    "records: {}\n";

class DshWriteTest : public testing::TempHomeTest {
 protected:
  // Nothing in the fixture's own code creates this directory, and the delete test depends on that
  // when it expects it to be absent.
  fs::path dir() const { return home_.path() / ".dsh"; }
  fs::path profile(std::string_view name) const { return dir() / "profiles" / std::string(name) / "cordis.patch.yml"; }
  fs::path credentials() const { return dir() / ".credentials.yaml"; }
  // Takes a path relative to the data directory, so it can also plant lock files and the
  // credentials document.
  fs::path write(std::string_view relative, std::string_view text) const {
    return home_.write(fs::path(".dsh") / std::string(relative), text);
  }

  // Every file under the data directory with its bytes and mode.
  std::map<std::string, std::pair<std::string, unsigned>> snapshot() const {
    std::map<std::string, std::pair<std::string, unsigned>> out;
    // A missing directory counts as empty; without this return the iterator would throw.
    if (!fs::exists(dir())) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir())) {
      // Directories are left out on purpose: taking a lock creates the target's parent directory,
      // and a rollback removes files only.
      if (!entry.is_regular_file()) continue;
      // The mode is kept beside the bytes, so comparing two snapshots also catches a permission
      // change.
      out[entry.path().string()] = {*read_file(entry.path()), file_mode(entry.path())};
    }
    return out;
  }

  // Decides what the lock code learns about a process id, so no test depends on which processes
  // really run.
  testing::FakeProcessTable processes_;
};

TEST_F(DshWriteTest, FirstWriteCreatesWebDesktopAndCredentials) {
  auto result = set_provider("gw", bj::parse(kGateway));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(read_file(profile("web")), kGatewayItem);
  EXPECT_EQ(read_file(profile("desktop")), kGatewayItem);
  EXPECT_EQ(file_mode(profile("web")), 0600u);
  EXPECT_EQ(read_file(credentials()), kCredentials);
  EXPECT_EQ(file_mode(credentials()), 0600u);
  EXPECT_FALSE(fs::exists(profile("headless")));
  EXPECT_EQ(snapshot().size(), 3u);  // no lock file left

  // The same write again changes nothing, not even a modification time.
  timespec old_times[2] = {{1, 0}, {1, 0}};
  ::utimensat(AT_FDCWD, profile("web").c_str(), old_times, 0);
  auto before = snapshot();
  ASSERT_TRUE(set_provider("gw", bj::parse(kGateway)).has_value());
  EXPECT_EQ(snapshot(), before);
  struct stat st {};
  ::stat(profile("web").c_str(), &st);
  // The snapshot holds no times and would miss a rewrite with equal bytes. The second call finds
  // the new text equal to the old and skips the file, so the planted time of 1 second survives.
  EXPECT_EQ(st.st_mtim.tv_sec, 1);
}

TEST_F(DshWriteTest, AnExistingHeadlessProfileIsWrittenWithItsCredentialsItem) {
  write("profiles/headless/cordis.patch.yml", "# headless\n- id: other\n");
  ASSERT_TRUE(set_provider("gw", bj::parse(kGateway)).has_value());
  // The existing comment and item stay as they were, and the new items are appended after them.
  EXPECT_EQ(read_file(profile("headless")),
            "# headless\n- id: other\n" + kGatewayItem + "- id: credentials\n  disabled: false\n");
  EXPECT_FALSE(fs::exists(profile("acp")));
}

TEST_F(DshWriteTest, ADivergedCopyStopsEveryWrite) {
  write("profiles/web/cordis.patch.yml", kGatewayItem);
  std::string edited = kGatewayItem;
  edited.replace(edited.find("127.0.0.1:8080"), 14, "localhost:9");
  write("profiles/desktop/cordis.patch.yml", edited);
  auto before = snapshot();
  auto result = set_provider("gw", bj::parse(kGateway));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().key(), "dsh.provider_diverged");
  EXPECT_NE(result.error().to_string().find("differs between the 'desktop' and 'web' profiles"), std::string::npos);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DshWriteTest, RefusalsLeaveEveryFileAsItWas) {
  // `relative` is resolved under the data directory, and `message` is the complete error text,
  // including the path where one is reported.
  struct Case {
    std::string name;
    std::string relative;
    std::string text;
    std::string message;
  };
  fs::path web = profile("web");
  // The reported columns follow from the inputs. Alias bomb: counting a list as one node plus its
  // contents, a to d hold 11, 111, 1111 and 11111 nodes, 12344 together; column 35 is the eighth
  // *d, and 8 * 11111 more passes 100000. Deep nesting: the brackets start at column 6, so column
  // 132 is the 127th, which with the outer list and map makes level 129. Not UTF-8: \xc3 needs a
  // continuation byte after it, and \x28 is not one.
  for (const Case& c :
       {Case{"anchor in the item", "profiles/web/cordis.patch.yml",
             "- id: llm-pi-ai\n  config: &c\n    providers: {}\n- x: *c\n",
             "配置错误: This DeepSeek Harness profile entry uses YAML tags (such as !!js), anchors or aliases; edit it in "
             "cordis.patch.yml directly"},
        Case{"invalid profile", "profiles/web/cordis.patch.yml", "- id: x\n  a: b: c\n",
             "配置错误: Invalid DeepSeek Harness profile YAML: illegal map value at line 2 column 7 (" + web.string() + ")"},
        Case{"repeated key", "profiles/web/cordis.patch.yml", "- id: x\n  id: y\n",
             "配置错误: Invalid DeepSeek Harness profile YAML: duplicate mapping key \"id\" at line 2 column 3 (" +
                 web.string() + ")"},
        Case{"alias bomb", "profiles/web/cordis.patch.yml",
             "- a: &a [x, x, x, x, x, x, x, x, x, x]\n- b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
             "- c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n- d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
             "- e: [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n",
             "配置错误: Invalid DeepSeek Harness profile YAML: aliases expand to more than 100000 nodes at line 5 column 35 (" +
                 web.string() + ")"},
        Case{"deep nesting", "profiles/web/cordis.patch.yml",
             "- x: " + std::string(200, '[') + std::string(200, ']') + "\n",
             "配置错误: Invalid DeepSeek Harness profile YAML: nesting deeper than 128 levels at line 1 column 132 (" +
                 web.string() + ")"},
        Case{"not UTF-8", "profiles/web/cordis.patch.yml", "- id: \xc3\x28\n",
             "IO 错误: " + web.string() + ": stream did not contain valid UTF-8"},
        Case{"unsupported credentials", ".credentials.yaml", "version: 2\n",
             "配置错误: Unsupported DeepSeek Harness credential document; migrate it in DeepSeek Harness first"},
        Case{"shadowed by the home patch", "cordis.patch.yml", "- id: llm-pi-ai\n  config: {}\n",
             "供应商被 home 级补丁覆盖，请先在该文件里移除 llm-pi-ai 的 config：" + (dir() / "cordis.patch.yml").string() +
                 " (Providers are overridden by the home-level patch; remove the llm-pi-ai config from that file first: " +
                 (dir() / "cordis.patch.yml").string() + ")"}}) {
    // Each case starts from nothing; otherwise the broken file of the previous case would decide
    // the result.
    fs::remove_all(dir());
    // A valid profile beside the bad file shows that one refusal also keeps the good files from
    // being written.
    write("profiles/desktop/cordis.patch.yml", "# desktop\n");
    write(c.relative, c.text);
    auto before = snapshot();
    auto result = set_provider("gw", bj::parse(kGateway));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().to_string(), c.message) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

TEST_F(DshWriteTest, ALiveLockOfAnotherUserIsNotStolen) {
  write("profiles/desktop/cordis.patch.yml", "[]\n");
  write("profiles/desktop/cordis.patch.yml.lock", "31337\n");
  // EPERM means the process exists but belongs to someone else, so the holder counts as present.
  // The lock was written just now, so its age cannot make it stale either.
  processes_.answer(31337, EPERM);
  auto before = snapshot();
  auto result = set_provider("gw", bj::parse(kGateway));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "并发冲突: DeepSeek Harness is saving its configuration; retry shortly");
  // The foreign lock must still be there unchanged, and locks taken before the conflict must be
  // gone.
  EXPECT_EQ(snapshot(), before);
  // Once the holder is gone the same write goes through and takes the lock over.
  processes_.answer(31337, ESRCH);
  // The first attempt still meets the lock; ESRCH then marks its holder as gone, so it is unlinked
  // and created a second time.
  ASSERT_TRUE(set_provider("gw", bj::parse(kGateway)).has_value());
  EXPECT_FALSE(fs::exists(profile("desktop").native() + ".lock"));
}

TEST_F(DshWriteTest, SaveRunsTheDatabaseStepAfterTheFiles) {
  int steps = 0;
  auto result = save_and_commit("gw", bj::parse(kGateway), true, [&]() -> Result<void> {
    ++steps;
    // Checked inside the step, because only there can the order of file writes and database step
    // be seen.
    EXPECT_EQ(read_file(profile("web")), kGatewayItem);
    EXPECT_TRUE(fs::exists(profile("web").native() + ".lock"));  // still held
    return {};
  });
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(steps, 1);

  // Adding the same key again is refused before anything is written or stored.
  steps = 0;
  // The taken key is found by the edit, which runs under the locks but before the first write, so
  // the step is never reached.
  auto again = save_and_commit("gw", bj::parse(kGateway), true, [&]() -> Result<void> {
    ++steps;
    return {};
  });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().key(), "dsh.provider_key_taken");
  EXPECT_EQ(steps, 0);

  // A switch to a provider whose copies already equal the settings changes no file and still
  // runs the step.
  auto before = snapshot();
  auto switched = save_and_commit("gw", bj::parse(kGateway), false, [&]() -> Result<void> {
    ++steps;
    return {};
  });
  ASSERT_TRUE(switched.has_value());
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DshWriteTest, AFailingDatabaseStepRestoresEveryFileByteForByte) {
  // CRLF line ends show that the snapshot puts back raw bytes and not normalized text.
  write("profiles/web/cordis.patch.yml", "# web\r\n- id: other\r\n");
  ::chmod(profile("web").c_str(), 0644);
  // A document without the key has to change too, so the rollback covers an edited credentials
  // file as well as a profile.
  write(".credentials.yaml", "# mine\nversion: 1\n");
  auto before = snapshot();
  auto failed = save_and_commit("gw", bj::parse(kGateway), true, [&]() -> Result<void> {
    // Proves the file had really been changed by now; otherwise the later comparison would pass
    // without any restore.
    EXPECT_NE(read_file(profile("web")), "# web\r\n- id: other\r\n");
    return std::unexpected(AppError::database("constraint failed"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "数据库错误: constraint failed");
  auto after = snapshot();
  // Must come before the loop, since after[path] would add an empty entry for a missing file.
  ASSERT_EQ(after.size(), before.size());
  // Modes are not compared, because restore stages the old bytes with mode 0600 whatever the file
  // had before.
  for (const auto& [path, content] : before) {
    EXPECT_EQ(after[path].first, content.first) << path;
  }
  EXPECT_FALSE(fs::exists(profile("desktop")));  // created by the write, removed again

  // A thrown exception takes the other rollback path: the files are put back first, then the same
  // exception continues to the caller. Using create again works only because the first rollback
  // freed the key.
  EXPECT_THROW(
      {
        auto ignored = save_and_commit("gw", bj::parse(kGateway), true,
                                       []() -> Result<void> { throw std::runtime_error("database fault"); });
        (void)ignored;
      },
      std::runtime_error);
  after = snapshot();
  for (const auto& [path, content] : before) {
    EXPECT_EQ(after[path].first, content.first) << path;
  }
  EXPECT_FALSE(fs::exists(profile("desktop")));
}

TEST_F(DshWriteTest, DeleteTouchesOnlyProfilesThatHoldTheProvider) {
  // No profile file: only the database step.
  int steps = 0;
  ASSERT_TRUE(save_and_commit("gw", std::nullopt, false, [&]() -> Result<void> {
                ++steps;
                return {};
              }).has_value());
  EXPECT_EQ(steps, 1);
  // With no profile there is nothing to lock; taking even one lock would have created the
  // directory.
  EXPECT_FALSE(fs::exists(dir()));

  ASSERT_TRUE(set_provider("gw", bj::parse(kGateway)).has_value());
  // Written after set_provider, so this profile certainly lacks the provider when the delete runs.
  write("profiles/acp/cordis.patch.yml", "# acp without the provider\n- id: x\n");
  auto acp_before = read_file(profile("acp"));
  ASSERT_TRUE(save_and_commit("gw", std::nullopt, false, [&]() -> Result<void> {
                ++steps;
                return {};
              }).has_value());
  EXPECT_EQ(steps, 2);
  // Removing the last provider leaves the item with an empty map; the item itself is not dropped.
  const std::string emptied = "- id: llm-pi-ai\n  config:\n    providers: {}\n";
  EXPECT_EQ(read_file(profile("web")), emptied);
  EXPECT_EQ(read_file(profile("desktop")), emptied);
  EXPECT_EQ(read_file(profile("acp")), acp_before);
  EXPECT_EQ(read_file(credentials()), kCredentials);  // the key entry stays
}

TEST_F(DshWriteTest, RemovingTheMiddleProviderMovesTheLastIntoItsPlace) {
  write("profiles/web/cordis.patch.yml",
        "- id: llm-pi-ai\n  config:\n    providers:\n      a: {api: x}\n      b: {api: y}\n      c: {api: z}\n");
  ASSERT_TRUE(save_and_commit("b", std::nullopt, false, [] { return Result<void>{}; }).has_value());
  // The edited item is written out anew in block style, so the inline maps of the input come back
  // as indented lines.
  EXPECT_EQ(read_file(profile("web")),
            "- id: llm-pi-ai\n  config:\n    providers:\n      a:\n        api: x\n      c:\n        api: z\n");
}

}  // namespace
}  // namespace vevodaz::dsh_config
