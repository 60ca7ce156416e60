/*
 * Tests the tool-access layer from the outside against a temporary home folder: opening, statuses,
 * applying plans, disconnecting and resuming the local route. Tests about stored rows, tool files
 * and migrations go through `open_here` and a real database under that home. The others hand
 * `open_with_bridge` a fake bridge and a null state, so that what the layer does can be told apart
 * from what the engine does. The user settings and the tray receiver outlive a single test, so a
 * test that sets one puts it back before its closing assertions. Expected statuses and errors are
 * compared as compact JSON text, which pins member order as well as values.
 */
#include "tool-config/tool_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/database/sqlite.h"
#include "engine/settings/store.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/tray/report/report.h"
#include "testing/temp_home.h"
#include "tool-config/bridge_test_support.h"
#include "tool-config/own/notes.h"
#include "tool-config/own/vscode.h"
#include "tool-config/own/writers.h"
#include "tool-config/stored.h"

namespace vevodaz::tool_config {
namespace {

using vevodaz::testing::file_mode;
using vevodaz::testing::read_file;

using bridge_test::compact;
using bridge_test::json;

// An own writer that must never be reached.
class NoWriter : public OwnWriter {
 public:
  ToolResult<void> write(const ProviderSpec& spec) override { return std::unexpected(ToolConfigError::failed("no")); }
  // Answers "nothing written" instead of failing, so unlike the other two a stray call here would
  // not show up as an error.
  ToolResult<std::optional<Written>> written(Tool, std::string_view) override { return std::optional<Written>(); }
  ToolResult<void> remove(Tool, std::string_view) override { return std::unexpected(ToolConfigError::failed("no")); }
};

// A bridge that accepts every change and answers `written` as told, recording the calls.
class FakeBridge : public EngineBridge {
 public:
  // Holds successful `write` and `remove` calls in order, as the verb plus the engine's name for
  // the kind, such as "write workbuddy". Opening, `can_change`, `written` and the route's
  // resumption leave no entry.
  std::vector<std::string> calls;
  // The one answer given for whatever tool and name is asked about; empty until a test sets it.
  std::optional<Written> found;
  // Must be set before the bridge is moved into `open_with_bridge`, because opening is what reads
  // it. An error here makes the opening fail.
  ToolResult<std::vector<NotImported>> open_result = std::vector<NotImported>();

  ToolResult<std::vector<NotImported>> open() override { return open_result; }
  // Accepts without looking at the spec, so the model check that the engine's bridge makes at this
  // point does not happen with the fake. A refusal seen in a test with this bridge comes from
  // somewhere else.
  ToolResult<void> can_change(const ProviderSpec*, Tool, AppType) override { return {}; }
  ToolResult<void> write(AppType kind, const ProviderSpec&) override {
    calls.push_back(std::string("write ") + std::string(as_str(kind)));
    return {};
  }
  ToolResult<void> remove(Tool, AppType kind, std::string_view) override {
    calls.push_back(std::string("remove ") + std::string(as_str(kind)));
    return {};
  }
  ToolResult<std::optional<Written>> written(Tool, AppType, std::string_view) override { return found; }
  ToolResult<bool> resume_local_route() override { return true; }
};

class ToolConfigTest : public vevodaz::testing::TempHomeTest {
 protected:
  // Opens the layer on the home's own database with the real own writers. The `not_imported` list
  // is checked here and then dropped, so a test that needs it has to open the layer itself.
  std::unique_ptr<ToolConfig> open() {
    auto opened = ToolConfig::open_here(own::writers());
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    // A home without the bridged tools' files reports them as not imported; nothing else is.
    for (const auto& n : opened->not_imported) {
      // These are the tools whose kinds `imports_at_startup` accepts in the engine bridge. A kind
      // added there needs its tool added here, or a bare home fails in each test that uses this
      // helper.
      EXPECT_TRUE(n.tool == Tool::ClaudeCode || n.tool == Tool::Codex || n.tool == Tool::Gemini ||
                  n.tool == Tool::GrokBuild)
          << display_name(n.tool);
    }
    return std::move(opened->config);
  }
  // Gives the caller a non-owning pointer to the fake, taken before ownership moves into the
  // layer. It must not be used after the returned config is gone. The null state is fine because
  // the fake does not touch it.
  std::unique_ptr<ToolConfig> open_with_fake(FakeBridge*& bridge) {
    auto fake = std::make_unique<FakeBridge>();
    bridge = fake.get();
    auto opened = ToolConfig::open_with_bridge(nullptr, own::writers(), InstallInputs::system(), std::move(fake));
    return std::move(opened->config);
  }
  // Finds the status by wire name and returns it as compact text. An unknown name gives an empty
  // string, which fails a comparison with expected JSON and prints what was expected.
  static std::string status_of(const boost::json::value& statuses, std::string_view tool) {
    for (const auto& s : statuses.as_array()) {
      if (s.at("tool").as_string() == tool) return compact(s);
    }
    return "";
  }
};

TEST_F(ToolConfigTest, AFreshHomeReportsSeventeenToolsNotConnected) {
  // The folder alone makes Codex count as installed; it holds no settings, so the state stays
  // "not_connected".
  std::filesystem::create_directories(home_.path() / ".codex");
  auto config = open();
  auto statuses = config->read_statuses();
  ASSERT_EQ(statuses.as_array().size(), 17u);
  for (std::size_t i = 0; i < kAllTools.size(); ++i) {
    const auto& s = statuses.as_array()[i].as_object();
    std::vector<std::string> keys;
    for (const auto& [k, v] : s) keys.emplace_back(k);
    // A vector rather than a set, so a change in member order fails too.
    EXPECT_EQ(keys, (std::vector<std::string>{"tool", "installed", "state", "inUse", "note", "error"}));
    const bool installed = kAllTools[i] == Tool::Codex;
    EXPECT_EQ(compact(s), std::string(R"({"tool":")") + std::string(wire_name(kAllTools[i])) + R"(","installed":)" +
                              (installed ? "true" : "false") +
                              R"(,"state":"not_connected","inUse":false,"note":null,"error":null})");
  }
  // Opening restricted the product's data to the user.
  EXPECT_EQ(file_mode(home_.path() / ".vantrel"), 0700u);
  EXPECT_EQ(file_mode(home_.path() / ".vantrel/vevodaz"), 0700u);
  // Folders keep the execute bit that entering them needs (0700); the database file is readable
  // and writable by its owner and nobody else (0600).
  EXPECT_EQ(file_mode(home_.path() / ".vantrel/vevodaz/vevodaz.db"), 0600u);
}

TEST_F(ToolConfigTest, EngineToolsReportWhatTheDatabaseHolds) {
  auto config = open();
  // Rows are saved straight into the database the layer has open, past the provider service, so no
  // tool file is written for them. This has to follow the opening, which does its own start-up
  // imports.
  auto& db = *config->state()->db;
  auto provider = [](std::string id, std::string name) {
    Provider p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.settings_config = boost::json::object();
    return p;
  };
  Provider codex = provider("v1", "vantrel");
  // `Stored` wraps the note in the text kept in the row; the status must show the bare "for codex"
  // again.
  codex.notes = Stored{"for codex", {}}.text();
  ASSERT_TRUE(db.save_provider(AppType::Codex, codex).has_value());
  // Being current is enough for `inUse` here: the row's settings are an empty object and name no
  // endpoint, so `files_point_at` has nothing to compare with Codex's files and answers yes.
  ASSERT_TRUE(db.set_current_provider(AppType::Codex, "v1").has_value());
  Provider pi = provider("p1", "vantrel");
  // Notes that are not in the form `Stored` writes come back whole as the note. Pi has no current
  // provider and no models file in this home, so it is connected but not in use.
  pi.notes = "typed by hand";
  ASSERT_TRUE(db.save_provider(AppType::Pi, pi).has_value());
  // Names are compared byte for byte: the capital V makes this somebody else's provider, and
  // Gemini stays "not_connected".
  Provider other = provider("x", "Vantrel");
  ASSERT_TRUE(db.save_provider(AppType::Gemini, other).has_value());

  auto statuses = config->statuses();
  EXPECT_EQ(status_of(statuses, "codex"),
            R"({"tool":"codex","installed":false,"state":"connected","inUse":true,"note":"for codex","error":null})");
  EXPECT_EQ(status_of(statuses, "pi"),
            R"({"tool":"pi","installed":false,"state":"connected","inUse":false,"note":"typed by hand","error":null})");
  EXPECT_EQ(status_of(statuses, "gemini"),
            R"({"tool":"gemini","installed":false,"state":"not_connected","inUse":false,"note":null,"error":null})");
}

TEST_F(ToolConfigTest, OneUnreadableToolDoesNotHideTheOthers) {
  // WorkBuddy's file is broken on purpose. Its status has to carry the error while the array keeps
  // its full length.
  home_.write(".workbuddy/models.json", "{oops");
  auto config = open();
  auto statuses = config->statuses();
  ASSERT_EQ(statuses.as_array().size(), 17u);
  const auto path = (home_.path() / ".workbuddy/models.json").string();
  auto wb = json(status_of(statuses, "work-buddy"));
  EXPECT_EQ(wb.at("state"), "unavailable");
  EXPECT_EQ(wb.at("error").at("code"), "tool_config_failed");
  // Checks the beginning and leaves the rest open, because the text after the colon is the JSON
  // parser's own.
  EXPECT_TRUE(std::string(wb.at("error").at("message").as_string()).starts_with(path + " is not JSON: "));
  EXPECT_EQ(json(status_of(statuses, "vs-code")).at("state"), "not_connected");
}

TEST_F(ToolConfigTest, RefusedPlansAndDisconnectsChangeNothing) {
  // Holds an entry that an accepted WorkBuddy change would clear out, so finding the same bytes at
  // the end shows that the refusals came before any file was touched.
  const auto legacy = R"({"models":[{"id":"m","vendor":"vantrel"}],"availableModels":["m"]})";
  home_.write(".workbuddy/models.json", legacy);
  auto config = open();
  struct Case {
    const char* plan;
    const char* wire;
  };
  // The name must be exactly "vantrel": neither a capital letter nor a trailing space is forgiven.
  // An empty `baseUrl` counts as missing. Pi and WorkBuddy are among the kinds that need a model,
  // so their otherwise complete plans get `model_required`. The last plan is a bare string instead
  // of an object and is reported as having no usable tool.
  const Case cases[] = {
      {R"({"tool":"vs-code","name":"Vantrel","baseUrl":"u","apiKey":"k"})",
       R"({"code":"invalid_plan","message":"the import plan has no usable `name`"})"},
      {R"({"tool":"vs-code","name":"vantrel ","baseUrl":"u","apiKey":"k"})",
       R"({"code":"invalid_plan","message":"the import plan has no usable `name`"})"},
      {R"({"tool":"vs-code","name":"Vantrel","baseUrl":"","apiKey":"k"})",
       R"({"code":"invalid_plan","message":"the import plan has no usable `baseUrl`"})"},
      {R"({"tool":"pi","name":"vantrel","baseUrl":"u","apiKey":"k"})",
       R"({"code":"model_required","message":"Pi needs a model"})"},
      {R"({"tool":"work-buddy","name":"vantrel","baseUrl":"u","apiKey":"k"})",
       R"({"code":"model_required","message":"WorkBuddy needs a model"})"},
      {R"("vs-code")", R"({"code":"invalid_plan","message":"the import plan has no usable `tool`"})"},
  };
  for (const auto& c : cases) {
    auto r = config->run_apply(json(c.plan));
    ASSERT_FALSE(r.has_value()) << c.plan;
    EXPECT_EQ(compact(r.error().to_wire()), c.wire) << c.plan;
  }
  // Wire names are matched by exact bytes, without trimming or case folding. "codex" and "vs-code"
  // would be taken; these near misses are not, and neither is the empty name.
  for (const char* name : {"cursor", "Codex", " codex", "codex ", "vs_code", ""}) {
    auto r = config->run_disconnect(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(compact(r.error().to_wire()), R"({"code":"invalid_plan","message":"the import plan has no usable `tool`"})");
  }
  EXPECT_EQ(read_file(home_.path() / ".workbuddy/models.json"), legacy);
  // The refused plans for VS Code must not leave even an empty models file or notes file behind.
  EXPECT_FALSE(std::filesystem::exists(own::vscode::path()));
  EXPECT_FALSE(std::filesystem::exists(own::notes::path()));
}

TEST_F(ToolConfigTest, VsCodeConnectsAndDisconnectsEndToEnd) {
  // VS Code's user folder is what makes it count as installed, which is why `installed` stays true
  // after the disconnect as well.
  std::filesystem::create_directories(own::vscode::user_dir_in(home_.path(), false));
  auto config = open();
  // The plan carries a member the layer has no use for, `group`, and it must not be refused for
  // that.
  ASSERT_TRUE(config->run_apply(json(R"({"tool":"vs-code","name":"vantrel","baseUrl":"https://h/v1/","apiKey":"sk",
      "models":["m"],"note":"hello","group":"ignored"})")).has_value());
  EXPECT_EQ(status_of(config->statuses(), "vs-code"),
            R"({"tool":"vs-code","installed":true,"state":"connected","inUse":true,"note":"hello","error":null})");
  // The file holds the API key, so nobody but the user may read it.
  EXPECT_EQ(file_mode(own::vscode::path()), 0600u);
  ASSERT_TRUE(config->run_disconnect("vs-code").has_value());
  EXPECT_EQ(status_of(config->statuses(), "vs-code"),
            R"({"tool":"vs-code","installed":true,"state":"not_connected","inUse":false,"note":null,"error":null})");
  // Disconnecting takes the entry out and leaves an empty array; the file itself is not deleted.
  EXPECT_EQ(read_file(own::vscode::path()), "[]\n");
}

TEST_F(ToolConfigTest, WorkBuddyPassesThroughTheEarlierEntriesFirst) {
  home_.write(".workbuddy/models.json", R"({"models":[{"id":"m","vendor":"vantrel"}],"availableModels":["m"]})");
  FakeBridge* bridge = nullptr;
  auto config = open_with_fake(bridge);
  // The bridge knows nothing: the earlier entries answer.
  EXPECT_EQ(config->written(Tool::WorkBuddy, "vantrel").value(), std::optional<Written>(Written{std::nullopt, true}));
  // The bridge's answer wins when it has one.
  bridge->found = Written{"engine", false};
  // With the fake answering, the result is exactly its note and `in_use` false, not a mix with the
  // earlier entry, which on its own gave no note and `in_use` true.
  EXPECT_EQ(config->written(Tool::WorkBuddy, "vantrel").value(), bridge->found);

  ASSERT_TRUE(config->run_apply(json(R"({"tool":"work-buddy","name":"vantrel","baseUrl":"u","apiKey":"k","model":"m"})"))
                  .has_value());
  EXPECT_EQ(bridge->calls, (std::vector<std::string>{"write workbuddy"}));
  // Applying also clears the earlier entry: model "m" goes from both lists, while the two members
  // stay as empty arrays.
  EXPECT_EQ(read_file(home_.path() / ".workbuddy/models.json"),
            "{\n  \"models\": [],\n  \"availableModels\": []\n}\n");

  // A broken earlier-entries file fails the status even though the bridge found the provider;
  // Cursor and VS Code never look at it.
  home_.write(".workbuddy/models.json", "[");
  EXPECT_FALSE(config->written(Tool::WorkBuddy, "vantrel").has_value());
  EXPECT_TRUE(config->written(Tool::VsCode, "vantrel").has_value());
  EXPECT_FALSE(config->run_disconnect("work-buddy").has_value());
  // Still the single write from above: the disconnect failed on the broken file before the bridge
  // was asked to remove anything, so the tool is not left half disconnected.
  EXPECT_EQ(bridge->calls.size(), 1u);
  EXPECT_EQ(config->run_resume_local_route().value(), true);
}

// The resumption of the local route at start-up is the end of start-up for the tray.
TEST_F(ToolConfigTest, ResumingTheLocalRouteEndsStartUpForTheTray) {
  FakeBridge* bridge = nullptr;
  auto config = open_with_fake(bridge);
  struct Settled final : tray::report::Receiver {
    int settled = 0;
    void attach_failed(AppType, tray::report::RouteKind) override {}
    void switch_done(AppType, std::optional<std::string_view>) override {}
    void startup_settled() override { ++settled; }
  };
  // Shared ownership lets the test read the count after the receiver has been taken out again.
  auto heard = std::make_shared<Settled>();
  tray::report::install(heard);
  EXPECT_EQ(config->run_resume_local_route().value(), true);
  // The receiver is installed for the whole process, so it has to go before the test ends or later
  // tests would report to it.
  tray::report::install(nullptr);
  // Exactly one call: a missing one and a repeated one both fail.
  EXPECT_EQ(heard->settled, 1);
}

// A bridge that switches Claude Code for real, as the engine bridge does, leaving tombstones.
class ClaudeSwitchingBridge : public FakeBridge {
 public:
  // `write` and `remove` dereference this without a check, so it must be set before the bridge is
  // handed to the layer.
  std::shared_ptr<database::Database> db;
  // Uses the id as the name too. The id is copied first and moved second; the other order would
  // leave `p.id` with a moved-from string.
  static Provider provider(std::string id, std::string_view settings) {
    Provider p;
    p.id = id;
    p.name = std::move(id);
    p.settings_config = json(settings);
    return p;
  }
  // The two providers keep their credential under different keys. Switching from `a_` to `b_`
  // therefore has to drop one key as well as add another, and a dropped key is what leaves a
  // tombstone.
  Provider a_ = provider("a", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t"}})");
  Provider b_ = provider("b", R"({"env":{"ANTHROPIC_API_KEY":"k"}})");

  // Drops the engine's report on success and turns its error into this layer's library error, so
  // that both overrides can return it directly.
  static ToolResult<void> done(Result<mode::operation::OperationReport> r) {
    if (!r) return std::unexpected(ToolConfigError::library(std::move(r).error()));
    return {};
  }
  ToolResult<void> write(AppType kind, const ProviderSpec& spec) override {
    VZ_TRY_VOID(FakeBridge::write(kind, spec));
    // Switches from `a_` to `b_` whatever the spec says, so the test's spec needs no credentials.
    // The base class has recorded the call by then.
    return done(services::provider::claude_direct::write(*db, &a_, b_, std::nullopt));
  }
  ToolResult<void> remove(Tool tool, AppType kind, std::string_view name) override {
    VZ_TRY_VOID(FakeBridge::remove(tool, kind, name));
    // Switching from `b_` to an empty provider takes out what `b_` brought in and adds nothing.
    return done(services::provider::claude_direct::write(*db, &b_, Provider{}, std::nullopt));
  }
};

TEST_F(ToolConfigTest, ClaudeCodeChangesLeaveNoTombstonesWaiting) {
  services::provider::claude_direct::use_manual_time_for_testing();
  auto db = database::Database::init();
  ASSERT_TRUE(db.has_value());
  // Starts as if `a_` were active, plus `MY`, a variable of the user's own that has to survive
  // both switches.
  home_.write(".claude/settings.json", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t","MY":"1"}})");
  auto fake = std::make_unique<ClaudeSwitchingBridge>();
  fake->db = *db;
  auto opened = ToolConfig::open_with_bridge(nullptr, own::writers(), InstallInputs::system(), std::move(fake));
  ASSERT_TRUE(opened.has_value());
  auto& config = opened->config;
  const auto marker = home_.path() / ".vantrel/vevodaz/claude-tombstones.json";

  ProviderSpec spec;
  spec.name = "vantrel";
  spec.tool = Tool::ClaudeCode;
  ASSERT_TRUE(config->write(spec).has_value());
  // The old token must be gone from the file, not left as an empty string, by the time `write`
  // returns.
  EXPECT_EQ(compact(json(read_file(home_.path() / ".claude/settings.json").value())),
            R"({"env":{"MY":"1","ANTHROPIC_API_KEY":"k"}})");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(services::provider::claude_direct::scheduled_count_for_testing(), 0u);

  ASSERT_TRUE(config->remove(Tool::ClaudeCode, "vantrel").has_value());
  EXPECT_EQ(compact(json(read_file(home_.path() / ".claude/settings.json").value())), R"({"env":{"MY":"1"}})");
  EXPECT_EQ(services::provider::claude_direct::scheduled_count_for_testing(), 0u);
}

// Opening must not call the own writer, hence `NoWriter`. The first two openings use the fake
// bridge to show that its list is passed on and its error is returned; the third lets the real
// database fail.
TEST_F(ToolConfigTest, OpeningPassesNotImportedOnAndFailsWithTheBridgeOrDatabase) {
  auto fake = std::make_unique<FakeBridge>();
  fake->open_result = std::vector<NotImported>{{AppError::message("boom"), Tool::Codex}};
  auto opened = ToolConfig::open_with_bridge(nullptr, std::make_unique<NoWriter>(), InstallInputs::system(), std::move(fake));
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(opened->not_imported.size(), 1u);
  EXPECT_EQ(opened->not_imported[0].tool, Tool::Codex);

  auto failing = std::make_unique<FakeBridge>();
  failing->open_result = std::unexpected(ToolConfigError::library(AppError::message("seed failed")));
  auto refused = ToolConfig::open_with_bridge(nullptr, std::make_unique<NoWriter>(), InstallInputs::system(),
                                              std::move(failing));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "tool library: seed failed");

  // A plain file at the engine folder's path means the folder cannot be created, and so the
  // database cannot be opened.
  home_.write(".vantrel/vevodaz", "a file where the engine folder belongs");
  auto no_db = ToolConfig::open_here(std::make_unique<NoWriter>());
  ASSERT_FALSE(no_db.has_value());
  EXPECT_EQ(no_db.error().code(), "tool_config_failed");
  EXPECT_TRUE(no_db.error().message().starts_with("tool library: ")) << no_db.error().message();
}

// The backup retention the user set reaches the database the layer opens: with "keep 0" (one)
// the backup made before a migration is the only one left.
TEST_F(ToolConfigTest, BackupRetentionSettingsReachTheOpenedDatabase) {
  const auto engine_dir = home_.path() / ".vantrel" / "vevodaz";
  const auto backups = engine_dir / "backups";
  std::filesystem::create_directories(backups);
  {
    const char* source = std::getenv("VEVODAZ_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    auto fixture = read_file(std::filesystem::path(source) / "engine/database/testdata/v26_skill_hosts.sql");
    ASSERT_TRUE(fixture.has_value());
    auto conn = database::Connection::open(engine_dir / "vevodaz.db");
    ASSERT_TRUE(conn.has_value());
    // Has to run before the fixture creates tables: SQLite does not switch an existing database
    // from no auto-vacuum to incremental without a full VACUUM.
    ASSERT_TRUE(conn->execute_batch("PRAGMA auto_vacuum = INCREMENTAL;").has_value());
    ASSERT_TRUE(conn->execute_batch(*fixture).has_value());
    // Closed explicitly so that the layer opens and migrates the file with no other connection on
    // it.
    ASSERT_TRUE(conn->close().has_value());
  }
  for (int i = 0; i < 3; ++i) {
    auto old = home_.write(std::filesystem::relative(backups / ("db_backup_old" + std::to_string(i) + ".db"),
                                                     home_.path()),
                           "old backup");
    // Times one second apart give the three files a definite order by age, from 1000000000 for the
    // first to 1000000002 for the last.
    const timespec times[2] = {{1000000000 + i, 0}, {1000000000 + i, 0}};  // long before any real backup
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  }
  {
    // The block ends the settings handle's life before the opening, which has to read this value.
    auto settings = settings::write_settings();
    settings->backup_retain_count = 0;
  }
  auto opened = ToolConfig::open_here(own::writers());
  {
    // Put back before the assertions: a failing ASSERT returns from the test at once and would
    // leave the setting to later tests.
    auto settings = settings::write_settings();
    settings->backup_retain_count.reset();
  }
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(backups)) left.push_back(e.path().filename().string());
  // Three old files and the new backup make four; keeping one removes the three old ones.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("db_backup_") && !left[0].starts_with("db_backup_old")) << left[0];
}

// The Codex folder the user set is the one whose session logs the migration makes be read again:
// every rollout log's cursor there goes, UUID in its name or not; a log of the folder Codex no
// longer uses keeps its cursor.
TEST_F(ToolConfigTest, TheCodexFolderSettingReachesTheOpenedDatabase) {
  const auto engine_dir = home_.path() / ".vantrel" / "vevodaz";
  const auto codex = home_.path() / "my-codex";
  // Three cursors tell the cases apart: this log in the chosen folder has no UUID in its name, the
  // archived one has, and the third lies in the default `.codex` folder, which is no longer in
  // use.
  const std::string moved_log = (codex / "sessions/2025/03/01/rollout-2025-03-01T10-00-00.jsonl").string();
  const std::string archived_log =
      (codex / "archived_sessions/rollout-2025-03-01T10-00-00-0198a8c4-5b7e-7d21-9f3a-0a1b2c3d4e5f.jsonl").string();
  const std::string unused_log = (home_.path() / ".codex/sessions/rollout-old.jsonl").string();
  std::filesystem::create_directories(engine_dir);
  {
    const char* source = std::getenv("VEVODAZ_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    auto fixture = read_file(std::filesystem::path(source) / "engine/database/testdata/v15_codex_session_cursors.sql");
    ASSERT_TRUE(fixture.has_value());
    auto conn = database::Connection::open(engine_dir / "vevodaz.db");
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch(*fixture).has_value());
    for (const auto& path : {moved_log, archived_log, unused_log}) {
      ASSERT_TRUE(conn->execute("INSERT INTO session_log_sync (file_path, last_modified, last_synced_at) "
                                "VALUES (?1, 1, 1)",
                                path)
                      .has_value());
    }
    ASSERT_TRUE(conn->close().has_value());
  }
  // The temporary handle is gone at the end of the statement, so the opening below can read the
  // setting.
  settings::write_settings()->codex_config_dir = codex.string();
  auto opened = ToolConfig::open_here(own::writers());
  settings::write_settings()->codex_config_dir.reset();
  ASSERT_TRUE(opened.has_value()) << opened.error().message();

  // Reads through a connection of its own while the layer is still open, so it sees what the
  // migration committed.
  auto conn = database::Connection::open(engine_dir / "vevodaz.db");
  ASSERT_TRUE(conn.has_value());
  // A row without a path becomes the text "NULL", so the set shows that it was kept instead of
  // losing it.
  auto st = conn->prepare("SELECT ifnull(file_path, 'NULL') FROM session_log_sync");
  ASSERT_TRUE(st.has_value());
  std::set<std::string> kept;
  while (st->step().value_or(false)) kept.insert(st->text(0).value_or("?"));
  // The first three rows come from the fixture, as this test did not insert them, and their paths
  // are not under `my-codex`. Of the three inserted here `unused_log` alone remains; the moved and
  // the archived log lost their cursors.
  EXPECT_EQ(kept, (std::set<std::string>{"NULL", "/home/u/.claude/projects/x/session.jsonl",
                                         "/home/u/.codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-abc.jsonl",
                                         unused_log}));
}

}  // namespace
}  // namespace vevodaz::tool_config
