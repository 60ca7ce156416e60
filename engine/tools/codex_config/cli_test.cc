/*
 * Checks the candidate search, the desktop lookups and the model list loader against a temporary
 * home filled with small shell scripts that play the part of Codex. CodexCliTest covers order,
 * duplicates and version strings, where files only need to exist. BundledModelsTest adds a PATH
 * folder of its own and really runs the scripts, checking which one wins, which error comes back,
 * what PATH a run receives and that a hanging run is killed. The absolute candidates lie outside
 * the temporary home, so require_clean_machine has to confirm their absence first.
 */
#include "engine/tools/codex_config/cli.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/fake_program.h"
#include "testing/temp_home.h"

namespace vevodaz::codex_config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::vevodaz::testing::process_ends_within;
using ::vevodaz::testing::read_pid_file;
using ::vevodaz::testing::write_fake_program;

// The fixed candidates are looked up on the real machine; a machine that has one of them, or a
// macOS application folder, cannot run these checks and fails them instead.
void require_clean_machine() {
  // /usr/bin and /bin are included because BundledModelsTest keeps them on PATH, where the bare
  // name "codex" would be found.
  for (const char* path : {"/opt/homebrew/bin/codex", "/usr/local/bin/codex", "/home/linuxbrew/.linuxbrew/bin/codex",
                           "/usr/bin/codex", "/bin/codex", "/Applications"}) {
    // A fatal assertion returns only from this helper; the calling test goes on but is already
    // marked as failed.
    ASSERT_FALSE(fs::exists(path)) << path << " exists on this machine; the Codex candidate checks need it absent";
  }
}

class CodexCliTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path home() const { return home_.path(); }
  // Enough for the candidate list, which asks only whether a path exists. Tests that run a program
  // use write_fake_program instead.
  fs::path touch(const fs::path& relative) { return home_.write(relative, "#!/bin/sh\n"); }
};

TEST_F(CodexCliTest, CandidatesComeInTheirFixedOrderWithoutDuplicateTexts) {
  require_clean_machine();
  const fs::path h = home();
  touch(".npm-global/bin/codex");
  home_.set_env("NPM_CONFIG_PREFIX", (h / ".npm-global").string());  // the same program as a home folder below
  touch("volta/bin/codex");
  home_.set_env("VOLTA_HOME", (h / "volta").string());
  home_.set_env("ASDF_DATA_DIR", (h / "asdf").string());  // no program there
  touch("pnpm/codex");
  home_.set_env("PNPM_HOME", (h / "pnpm").string());
  // Made in version order, but expected below as v18, v20, v9, because the names are compared as
  // bytes and '1' < '2' < '9'.
  for (const char* v : {"v9.0.0", "v18.20.4", "v20.11.0"}) touch(fs::path("nvm/versions/node") / v / "bin/codex");
  fs::create_directories(h / "nvm/versions/node/v21.0.0");  // no program in this version
  home_.set_env("NVM_DIR", (h / "nvm").string());
  touch("fnm/node-versions/v22.1.0/installation/bin/codex");
  home_.set_env("FNM_DIR", (h / "fnm").string());
  touch(".config/mise/shims/codex");
  touch(".local/bin/codex");
  fs::create_directories(h / ".local/share/pnpm");
  fs::create_symlink(h / ".local/bin/codex", h / ".local/share/pnpm/codex");  // another spelling: listed again
  touch(".nvm/versions/node/v20.0.0/bin/codex");
  touch("Applications/Codex.app/Contents/Resources/codex");

  // .npm-global appears once, at the place its environment variable gave it, although the home
  // folders name it again later. The asdf folder and v21.0.0 leave no entry.
  const std::vector<fs::path> expected = {
      "codex",
      "/opt/homebrew/bin/codex",
      "/usr/local/bin/codex",
      "/home/linuxbrew/.linuxbrew/bin/codex",
      h / ".npm-global/bin/codex",
      h / "volta/bin/codex",
      h / "pnpm/codex",
      h / "nvm/versions/node/v18.20.4/bin/codex",
      h / "nvm/versions/node/v20.11.0/bin/codex",
      h / "nvm/versions/node/v9.0.0/bin/codex",
      h / "fnm/node-versions/v22.1.0/installation/bin/codex",
      h / ".config/mise/shims/codex",
      h / ".local/bin/codex",
      h / ".local/share/pnpm/codex",
      h / ".nvm/versions/node/v20.0.0/bin/codex",
      h / "Applications/Codex.app/Contents/Resources/codex",
  };
  // Comparing whole vectors makes a wrong order, a repeated entry and an extra entry all fail.
  EXPECT_EQ(codex_cli_candidates(), expected);
}

TEST_F(CodexCliTest, DesktopProgramsAndTheirVersions) {
  require_clean_machine();
  EXPECT_EQ(codex_desktop_cli(), std::nullopt);
  EXPECT_TRUE(codex_desktop_cli_versions().empty());

  const fs::path chatgpt = home() / "Applications/ChatGPT.app/Contents/Resources";
  const fs::path codex = home() / "Applications/Codex.app/Contents/Resources";
  // Codex.app gets the preferred program and ChatGPT.app only the second choice, so the next check
  // shows that the application outranks the program's place inside it.
  touch("Applications/Codex.app/Contents/Resources/codex-cli/bin/codex");
  touch("Applications/ChatGPT.app/Contents/Resources/codex");
  EXPECT_EQ(codex_desktop_cli(), chatgpt / "codex");  // ChatGPT.app comes first
  touch("Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex");
  EXPECT_EQ(codex_desktop_cli(), chatgpt / "codex-cli/bin/codex");

  struct Case {
    std::string chatgpt_package;
    std::string codex_package;
    std::vector<std::string> versions;
  };
  // In turn: trailing newlines are accepted and a numeric version is left out; both applications
  // answer, in order; a trailing comma spoils the whole file, and an array is valid JSON but no
  // object; empty text and a stray byte do not parse.
  const std::vector<Case> cases = {
      {R"({"version": "1.2.3"})" "\n\n", R"({"version": 5})", {"1.2.3"}},
      {R"({"version": "1.2.3"})", R"({"name": "codex", "version": "0.9.0-beta"})", {"1.2.3", "0.9.0-beta"}},
      {R"({"version": "1.2.3",})", R"(["0.9.0"])", {}},
      {"", "\xff", {}},
  };
  for (const auto& c : cases) {
    // The paths are absolute, while home_.write is given paths relative to the home, as in touch.
    home_.write(chatgpt.lexically_relative(home()) / "codex-cli/codex-package.json", c.chatgpt_package);
    home_.write(codex.lexically_relative(home()) / "codex-cli/codex-package.json", c.codex_package);
    EXPECT_EQ(codex_desktop_cli_versions(), c.versions) << c.chatgpt_package << " / " << c.codex_package;
  }
  // A package file that is a folder is only left out.
  fs::remove(chatgpt / "codex-cli/codex-package.json");
  // The file left by the last case has to be removed first, since a folder cannot be created where
  // a file stands.
  fs::create_directories(chatgpt / "codex-cli/codex-package.json");
  home_.write(codex.lexically_relative(home()) / "codex-cli/codex-package.json", R"({"version": "2.0.0"})");
  EXPECT_EQ(codex_desktop_cli_versions(), std::vector<std::string>{"2.0.0"});
}

class BundledModelsTest : public CodexCliTest {
 protected:
  void SetUp() override {
    require_clean_machine();
    path_bin_ = home() / "pathbin";
    fs::create_directories(path_bin_);
    // path_bin_ leads, so a script placed there is what the bare name "codex" finds. The system
    // folders stay for the tools the scripts need.
    home_.set_env("PATH", path_bin_.string() + ":/usr/bin:/bin");
  }
  BundledModelsOptions options(std::optional<std::string> login = std::nullopt) const {
    BundledModelsOptions o;
    // Assigning even an empty login sets the outer optional, so the loader never falls back to the
    // login shell of the machine running the tests.
    o.login_shell_path = login;
    o.candidate_timeout = 30s;
    return o;
  }
  // Joins the models in compact JSON, each followed by a semicolon, so one string comparison
  // covers their number, order and content.
  static std::string models_text(const std::vector<boost::json::value>& models) {
    std::string out;
    for (const auto& m : models) out += formats::json::write_compact(m).value_or("?") + ";";
    return out;
  }
  fs::path path_bin_;
};

TEST_F(BundledModelsTest, FirstCandidateWithAListWins) {
  // Comes first as the bare name and fails, so the loader has to move on to reach a list.
  write_fake_program(path_bin_ / "codex", "echo boom >&2; exit 1\n");
  // Exits with 9 unless the three arguments are exactly right, so success also proves the command
  // line.
  write_fake_program(home() / ".local/bin/codex",
                     "[ \"$1 $2 $3\" = 'debug models --bundled' ] || exit 9\n"
                     "echo '{\"models\": [{\"slug\": \"gpt-a\", \"extra\": [1, 2.0]}, {\"slug\": \"gpt-b\"}]}'\n");
  // Also prints a valid list, but .local/bin precedes .npm-global/bin, so "late" in the result
  // would mean a wrong order.
  write_fake_program(home() / ".npm-global/bin/codex", "echo '{\"models\": [{\"slug\": \"late\"}]}'\n");
  auto models = load_codex_bundled_models(options());
  ASSERT_TRUE(models.has_value()) << models.error().to_string();
  // 2.0 must not turn into 2, and members must keep their order, as the elements are passed on
  // unchanged.
  EXPECT_EQ(models_text(*models), R"({"slug":"gpt-a","extra":[1,2.0]};{"slug":"gpt-b"};)");
}

TEST_F(BundledModelsTest, TheLastStartedCandidatesFailureIsTheError) {
  // Taken from the parser itself, with the newline that echo adds, so the expected message does
  // not depend on the parser's wording.
  const auto not_json = formats::json::parse("not json\n").error().to_string();
  const std::string local = (home() / ".local/bin/codex").string();
  const std::string npm = (home() / ".npm-global/bin/codex").string();
  struct Case {
    std::string name;
    std::string path_body;   // the bare "codex" on PATH; empty: none
    std::string local_body;  // ~/.local/bin/codex; empty: none
    std::string npm_body;    // ~/.npm-global/bin/codex; empty: none
    std::string error;
  };
  // Where two programs fail, the later one's message is expected. In the "failing bare name" case
  // the outer whitespace of standard error is trimmed while the inner line break stays. A killed
  // program writes nothing there, so its message ends after the colon.
  const std::vector<Case> cases = {
      {"status then not JSON", "echo boom >&2; echo out; exit 1\n", "echo not json\n", "",
       "`" + local + " debug models --bundled` 的输出不是 JSON: " + not_json},
      {"not JSON then an empty list", "", "echo not json\n", "echo '{\"models\": []}'\n",
       "`" + npm + " debug models --bundled` 的输出里没有模型"},
      {"no models member", "", "echo '{\"model\": [1]}'\n", "", "`" + local + " debug models --bundled` 的输出里没有模型"},
      {"models not an array", "", "echo '{\"models\": {}}'\n", "", "`" + local + " debug models --bundled` 的输出里没有模型"},
      {"failing bare name", "printf '  two\\nlines \\n' >&2; exit 3\n", "", "",
       "`codex debug models --bundled` 失败（exit status: 3）: two\nlines"},
      {"killed by a signal", "kill -9 $$\n", "", "", "`codex debug models --bundled` 失败（signal: 9 (SIGKILL)）: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [file, body] : {std::pair{path_bin_ / "codex", c.path_body},
                                     std::pair{home() / ".local/bin/codex", c.local_body},
                                     std::pair{home() / ".npm-global/bin/codex", c.npm_body}}) {
      // Clears the previous case's script, which would otherwise run again; removing a file that
      // does not exist is no error.
      fs::remove(file);
      if (!body.empty()) write_fake_program(file, body);
    }
    auto models = load_codex_bundled_models(options());
    ASSERT_FALSE(models.has_value());
    EXPECT_EQ(models.error().kind, CodexBundledModelsError::Kind::Message);
    EXPECT_EQ(models.error().to_string(), c.error);
  }
}

TEST_F(BundledModelsTest, NothingInstalledIsNotFound) {
  // The login PATH repeats only system folders, so the bare name is not found and no candidate
  // leaves a failure behind.
  auto models = load_codex_bundled_models(options("/usr/bin:/bin"));
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().kind, CodexBundledModelsError::Kind::NotFound);
  EXPECT_EQ(models.error().to_string(), "本机找不到 Codex 命令行");
}

TEST_F(BundledModelsTest, AProgramThatCannotStartIsReported) {
  // The file exists and so becomes a candidate, but its start fails with a permission error, not
  // "no such file", and is therefore reported instead of passed over.
  home_.write(".local/bin/codex", "#!/bin/sh\necho '{\"models\": [1]}'\n");  // not executable
  auto models = load_codex_bundled_models(options());
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().to_string(), "`" + (home() / ".local/bin/codex").string() + "` 启动失败: Permission denied");
}

TEST_F(BundledModelsTest, BareNameIsFoundThroughTheLoginShellsPath) {
  const fs::path login_bin = home() / "loginbin";
  // path_bin_ holds no script in this test, so only the login shell's segment can lead to this
  // one.
  write_fake_program(login_bin / "codex", "echo '{\"models\": [\"from-login\"]}'\n");
  auto models = load_codex_bundled_models(options(login_bin.string()));
  ASSERT_TRUE(models.has_value()) << models.error().to_string();
  // The element is a plain string: the loader asks for a non-empty array and does not check what
  // its elements are.
  EXPECT_EQ(models_text(*models), "\"from-login\";");
}

TEST_F(BundledModelsTest, CandidatesOwnFolderLeadsThePathThenLoginThenProcess) {
  // The script prints its own PATH as the only model, which carries the child's environment back
  // through the normal result.
  write_fake_program(home() / ".local/bin/codex", "printf '{\"models\": [\"%s\"]}' \"$PATH\"\n");
  // The login shell repeats a process segment; each segment appears once, at its first place.
  auto models = load_codex_bundled_models(options("/login/a:/usr/bin"));
  ASSERT_TRUE(models.has_value()) << models.error().to_string();
  // The process PATH is pathbin, /usr/bin, /bin. /usr/bin already came from the login shell, so
  // only pathbin and /bin are added after it.
  const std::string expected = (home() / ".local/bin").string() + ":/login/a:/usr/bin:" + path_bin_.string() + ":/bin";
  EXPECT_EQ(models_text(*models), "\"" + expected + "\";");
}

TEST_F(BundledModelsTest, HangingCandidateIsKilledAtItsLimitAndTheNextOneTried) {
  const fs::path pid_file = home() / "codex.pid";
  // The sleep runs in the background and its process number is saved, while wait keeps the script
  // itself alive. Killing only the script would leave the sleep running.
  write_fake_program(path_bin_ / "codex", "/bin/sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  auto o = options();
  o.candidate_timeout = 300ms;
  auto models = load_codex_bundled_models(o);
  ASSERT_FALSE(models.has_value());
  // The limit of 300 ms shows as 0s because the message gives whole seconds.
  EXPECT_EQ(models.error().to_string(), "`codex debug models --bundled` 失败: Command timed out after 0s");
  auto pid = read_pid_file(pid_file);
  ASSERT_TRUE(pid.has_value());
  // The 10 s allowed here is well below the 30 s sleep, so the process must have been killed and
  // cannot simply have finished.
  EXPECT_TRUE(process_ends_within(*pid, 10s)) << "the hanging program's child outlived its limit";

  write_fake_program(home() / ".local/bin/codex", "echo '{\"models\": [\"next\"]}'\n");
  // The hanging script is still first and times out again; its remembered failure is dropped once
  // the next candidate succeeds.
  models = load_codex_bundled_models(o);
  ASSERT_TRUE(models.has_value()) << models.error().to_string();
  EXPECT_EQ(models_text(*models), "\"next\";");
}

}  // namespace
}  // namespace vevodaz::codex_config
