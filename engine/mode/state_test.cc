/*
 * Runs loads, saves, set-asides and the per-tool calls against real files in a temporary home.
 * Most tests plant raw text at the live-state path, call into state, and then check both the
 * returned value and what is left on disk. Loads made through the fixture use a fixed clock, so
 * the names of set-aside copies are predictable; the per-tool calls take no clock. The three tests
 * at the end work on records in memory and touch no file.
 */
#include "engine/mode/state.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/app_store.h"
#include "engine/core/config.h"
#include "engine/core/config_generation.h"
#include "engine/formats/json/record.h"
#include "testing/golden.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::mode {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::LogCapture;
using ::vevodaz::testing::read_file;

// 2025-01-07 09:30:15 UTC.
std::chrono::system_clock::time_point fixed_now() {
  // 1735689600 is the start of 2025; six days (518400) and 9 h 30 min 15 s (34215) more give the
  // 20250107T093015Z expected in the copies' names.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1736242215));
}

class LiveStateFileTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // Base-class members are built before this initialiser runs, so home_ already exists when the
  // directory is derived.
  fs::path dir_ = state::engine_dir();
  // Members initialise in the order they are declared, so this must stay below dir_.
  fs::path file_ = dir_ / "live-state.json";

  // Bypasses state::save, so a test can plant text that save would not produce.
  void put(std::string_view text) { home_.write(".vantrel/vevodaz/live-state.json", text); }
  // A failed load is recorded without stopping the test, and the caller then gets an empty
  // document.
  LiveState load_ok() {
    auto doc = state::load(dir_, &fixed_now);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(doc.has_value()) << doc.error().to_string();
    return doc.value_or(LiveState{});
  }
  // Directory order is unspecified; sorting lets a test compare the whole list, where a leftover
  // temporary file shows as an extra name.
  std::vector<std::string> dir_names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LiveStateFileTest, TheEngineDirectoryIsUnderTheHomeWhateverTheDataOverride) {
  app_store::set_app_config_dir_override(home_.path() / "elsewhere");
  // Proves that the override took effect; without this the next check could pass for the wrong
  // reason.
  EXPECT_EQ(config::get_app_config_dir(), home_.path() / "elsewhere");
  EXPECT_EQ(state::engine_dir(), home_.path() / ".vantrel" / "vevodaz");
  // Cleared by hand so the override does not carry over into tests that run later in the same
  // process.
  app_store::set_app_config_dir_override(std::nullopt);
}

TEST_F(LiveStateFileTest, AMissingFileIsAnEmptyDocumentAndNothingIsWritten) {
  auto doc = load_ok();
  EXPECT_EQ(doc.version, 1u);
  EXPECT_TRUE(doc.apps.empty());
  // Looks at the directory and not just the file: a load must not create even the parent.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(LiveStateFileTest, SavingWritesOwnFieldsInOrderThenKeptKeysAndOmitsEmptyOnes) {
  put(*read_file("testdata/live_state_scrambled.json"));
  LiveState doc = load_ok();
  // The version is carried as read and not reset to 1.
  EXPECT_EQ(doc.version, 7u);
  ASSERT_TRUE(state::save(dir_, doc).has_value());
  EXPECT_GOLDEN(file_, "testdata/live_state_saved.json", 0600);
  // What was saved reads back as the same document.
  auto again = formats::json::read_text<LiveState>(*read_file(file_));
  // Parsed straight from the file's text and not through load, so a document remembered by load
  // cannot stand in for what is on disk.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, doc);
}

TEST_F(LiveStateFileTest, ABuiltDocumentWritesNullDigestsAndAPresentEmptyStack) {
  LiveState doc;
  Pending p{.op = "apply",
            .files = {PendingFile{"/t/settings.json", std::nullopt, std::nullopt, std::nullopt}},
            .target = {},
            .published = false};
  // A stack that is present but empty is a different value from no stack, and the journal has to
  // keep that difference.
  p.target.stack = StackState{};
  doc.apps["gemini"].pending = p;
  doc.apps["claude"];  // an empty record is written as {}
  ASSERT_TRUE(state::save(dir_, doc).has_value());
  EXPECT_GOLDEN(file_, "testdata/live_state_built.json", 0600);
}

TEST_F(LiveStateFileTest, DocumentsThatAreNotALiveStateAreSetAsideAndReadAsEmpty) {
  // Null is refused here for stack, attached and version, while ReadableEdgesOfTheForm shows it
  // accepted for mode, pending, written, contract and proxy_route. Likewise a field given twice
  // inside a record is damage, but a tool given twice is not.
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"a list", "[]"},
      {"text after the document", "{} x"},
      {"mode in another case", R"({"apps":{"claude":{"mode":"Proxy"}}})"},
      {"unknown mode", R"({"apps":{"claude":{"mode":"route"}}})"},
      {"null stack", R"({"apps":{"claude":{"stack":null}}})"},
      {"null attached", R"({"apps":{"claude":{"attached":null}}})"},
      {"null version", R"({"version":null})"},
      {"negative version", R"({"version":-1})"},
      {"apps a list", R"({"apps":[]})"},
      {"contract without key", R"({"apps":{"claude":{"contract":{"version":1}}}})"},
      {"contract without version", R"({"apps":{"claude":{"contract":{"key":"k"}}}})"},
      {"pending without op", R"({"apps":{"claude":{"pending":{"files":[]}}}})"},
      {"pending without files", R"({"apps":{"claude":{"pending":{"op":"x"}}}})"},
      {"file without path", R"({"apps":{"claude":{"pending":{"op":"x","files":[{"pre":null}]}}}})"},
      {"a field twice", R"({"apps":{"claude":{"mode":"direct","mode":"proxy"}}})"},
      {"not UTF-8", "{\"apps\":{\"claude\":{\"proxy_route\":\"\xff\"}}}"},
      {"members not a list", R"({"apps":{"claude":{"stack":{"members":"p1"}}}})"},
  };
  for (const auto& [name, text] : cases) {
    put(text);
    // Lives for one pass of the loop, so the records counted below come from this case's load
    // alone.
    LogCapture logs;
    LiveState doc = load_ok();
    EXPECT_EQ(doc, LiveState{}) << name;
    EXPECT_FALSE(fs::exists(file_)) << name;
    auto moved = dir_ / "live-state.json.corrupt-20250107T093015Z";
    EXPECT_EQ(read_file(moved), text) << name;
    auto records = logs.records();
    // Asserted, because records[0] must not be read from an empty list.
    ASSERT_EQ(records.size(), 1u) << name;
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    // Only the fixed ends of the message are compared; the text inside the brackets is left free.
    EXPECT_TRUE(records[0].message.starts_with("live-state.json 无法解析（")) << records[0].message;
    EXPECT_TRUE(records[0].message.ends_with("），已移到 " + moved.string() + " 并从空状态开始")) << records[0].message;
    // Frees the name for the next case, whose copy would otherwise get "-2" under the same fixed
    // second.
    fs::remove(moved);
  }
}

// Loads parse again only when the bytes differ; a change that keeps the size (and the second)
// is still seen, and only writes and set-asides announce a change.
TEST_F(LiveStateFileTest, EveryLoadSeesTheBytesOnDiskAndOnlyChangesAreAnnounced) {
  const auto route_of = [&] {
    auto ms = state::mode_state(dir_, "claude");
    EXPECT_TRUE(ms.has_value());
    return ms && ms->proxy_route ? *ms->proxy_route : std::string("<none>");
  };
  put(R"({"apps":{"claude":{"mode":"proxy","proxy_route":"aa"}}})");
  EXPECT_EQ(route_of(), "aa");
  const std::uint64_t seen = config_generation::current();
  EXPECT_EQ(route_of(), "aa");
  EXPECT_EQ(config_generation::current(), seen) << "a load of unchanged bytes announced a change";
  put(R"({"apps":{"claude":{"mode":"proxy","proxy_route":"bb"}}})");
  EXPECT_EQ(route_of(), "bb");
  EXPECT_EQ(load_ok().apps.at("claude").proxy_route, "bb");

  LiveState doc = load_ok();
  doc.apps["claude"].proxy_route = "cc";
  ASSERT_TRUE(state::save(dir_, doc).has_value());
  // Compared with greater-than, so the test does not fix by how much one save raises the number.
  EXPECT_GT(config_generation::current(), seen);
  EXPECT_EQ(route_of(), "cc");

  const std::uint64_t saved = config_generation::current();
  // The name of this copy depends on the real time, so the test checks the empty result and the
  // raised generation instead.
  put("{\"apps\": [");
  EXPECT_EQ(route_of(), "<none>");
  EXPECT_GT(config_generation::current(), saved) << "a damaged file was set aside unannounced";
}

TEST_F(LiveStateFileTest, TwoSetAsidesInOneSecondAreBothKept) {
  // Each load moves the file away under the same second, so the base name collides twice and the
  // suffix has to count up from none to "-2" and "-3".
  put("first damaged");
  load_ok();
  put("second damaged");
  load_ok();
  put("third damaged");
  load_ok();
  EXPECT_EQ(read_file(dir_ / "live-state.json.corrupt-20250107T093015Z"), "first damaged");
  EXPECT_EQ(read_file(dir_ / "live-state.json.corrupt-20250107T093015Z-2"), "second damaged");
  EXPECT_EQ(read_file(dir_ / "live-state.json.corrupt-20250107T093015Z-3"), "third damaged");
}

TEST_F(LiveStateFileTest, ReadableEdgesOfTheForm) {
  // The five nulls count as absent, which leaves claude an empty record. The codex journal names
  // no target and reads as one that changes nothing.
  put(R"({"apps":{
    "claude":{"mode":null,"pending":null,"written":null,"contract":null,"proxy_route":null},
    "codex":{"pending":{"op":"switch","files":[]}},
    "gemini":{"mode":"direct"},
    "gemini":{"mode":"proxy"}
  }})");
  LiveState doc = load_ok();
  EXPECT_EQ(doc.version, 1u);  // absent version reads as 1
  EXPECT_TRUE(doc.apps.at("claude").is_empty());
  ASSERT_TRUE(doc.apps.at("codex").pending.has_value());
  EXPECT_TRUE(doc.apps.at("codex").pending->target.is_noop());
  EXPECT_EQ(doc.apps.at("gemini").mode, Mode::Proxy);  // a tool given twice: the later wins
  // Replaces the whole file, so no tool of the first document may remain in the second load.
  put(R"({"version":3})");
  doc = load_ok();
  EXPECT_EQ(doc.version, 3u);
  EXPECT_TRUE(doc.apps.empty());
}

TEST_F(LiveStateFileTest, AFileThatCannotBeReadIsAnErrorAndStaysWhereItIs) {
  // Reading a directory fails for every user, root included, which a test based on file
  // permissions could not rely on.
  fs::create_directories(file_);  // a directory where the file should be
  auto doc = state::load(dir_, &fixed_now);
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().is<AppError::Io>());
  EXPECT_EQ(doc.error().to_string(), "IO 错误: " + file_.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(file_));
  EXPECT_EQ(dir_names(), std::vector<std::string>{"live-state.json"});
}

TEST_F(LiveStateFileTest, AJournalPathThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  put(R"({"version":1})");
  // One pass puts the bad bytes in the target path, the other in the staged path, since both
  // belong to the journal.
  for (bool in_staged : {false, true}) {
    LiveState doc;
    PendingFile f{"/t/ok", std::nullopt, std::nullopt, std::nullopt};
    // The byte 0xff cannot occur in UTF-8; the other pass uses 0xc3, a lead byte with nothing
    // after it.
    if (in_staged) f.staged = fs::path("/t/\xff.tmp");
    else f.path = fs::path("/t/\xc3");
    doc.apps["codex"].pending = Pending{.op = "switch", .files = {f}, .target = {}, .published = false};
    auto saved = state::save(dir_, doc);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().to_string(), "JSON 序列化失败: path contains invalid UTF-8 characters");
    EXPECT_EQ(read_file(file_), R"({"version":1})");
    EXPECT_EQ(dir_names(), std::vector<std::string>{"live-state.json"});  // no temporary file left
  }
}

TEST_F(LiveStateFileTest, SaveCreatesTheDirectoryAndTheFileIsPrivate) {
  // Nothing is planted first, so neither the directory nor the file exists before the save.
  LiveState doc;
  doc.apps["codex"].mode = Mode::Direct;
  ASSERT_TRUE(state::save(dir_, doc).has_value());
  EXPECT_EQ(file_mode(file_), 0600u);
  // Spelled out in full to pin the indentation, the missing final line break and the omission of
  // every field but mode.
  EXPECT_EQ(read_file(file_), "{\n  \"version\": 1,\n  \"apps\": {\n    \"codex\": {\n      \"mode\": \"direct\"\n    }\n  }\n}");
}

TEST_F(LiveStateFileTest, QueriesOfAToolWithoutARecordGiveDefaults) {
  // Another tool has a record in proxy mode, so a lookup that ignored the tool name would not give
  // the defaults.
  put(R"({"apps":{"codex":{"mode":"proxy"}}})");
  EXPECT_EQ(state::mode_state(dir_, "claude").value(), ModeState{});
  EXPECT_FALSE(state::stack_mode(dir_, "claude").value());
  EXPECT_EQ(state::stack(dir_, "claude").value(), StackState{});
  EXPECT_FALSE(state::pending(dir_, "claude").value().has_value());
  EXPECT_FALSE(state::written(dir_, "claude").value().has_value());
}

TEST_F(LiveStateFileTest, StackModeNeedsProxyModeAndAnEnabledStack) {
  // claude has an enabled stack but the wrong mode; claude-desktop has the mode but no "enabled",
  // which reads as false; codex meets both conditions without any member.
  put(R"({"apps":{
    "claude":{"mode":"direct","stack":{"enabled":true,"members":["p"]}},
    "claude-desktop":{"mode":"proxy","stack":{"members":["p"]}},
    "codex":{"mode":"proxy","stack":{"enabled":true}}
  }})");
  EXPECT_FALSE(state::stack_mode(dir_, "claude").value());
  EXPECT_FALSE(state::stack_mode(dir_, "claude-desktop").value());
  EXPECT_TRUE(state::stack_mode(dir_, "codex").value());  // members are not looked at
}

TEST_F(LiveStateFileTest, SetPendingCreatesClearsAndDropsEmptyRecords) {
  Pending journal{.op = "switch", .files = {}, .target = {}, .published = false};
  // A journal for a tool without a record: a record holding only the journal.
  ASSERT_TRUE(state::set_pending(dir_, "gemini", journal).has_value());
  auto doc = formats::json::read_text<LiveState>(*read_file(file_)).value();
  EXPECT_EQ(doc.apps.size(), 1u);
  EXPECT_EQ(doc.apps.at("gemini").pending, journal);
  // Clearing it removes the record.
  ASSERT_TRUE(state::set_pending(dir_, "gemini", std::nullopt).has_value());
  // Clearing the last journal still leaves a file, holding a document without tools.
  EXPECT_TRUE(formats::json::read_text<LiveState>(*read_file(file_)).value().apps.empty());

  // Clearing a tool that also has a mode keeps its record; another tool's empty record goes.
  put(R"({"apps":{"claude":{},"codex":{"mode":"proxy","pending":{"op":"x","files":[]}},"grokbuild":{"kept":1}}})");
  ASSERT_TRUE(state::set_pending(dir_, "codex", std::nullopt).has_value());
  doc = formats::json::read_text<LiveState>(*read_file(file_)).value();
  EXPECT_FALSE(doc.apps.contains("claude"));
  ASSERT_TRUE(doc.apps.contains("codex"));
  EXPECT_EQ(doc.apps.at("codex").mode, Mode::Proxy);
  EXPECT_FALSE(doc.apps.at("codex").pending.has_value());
  EXPECT_TRUE(doc.apps.contains("grokbuild"));  // a kept key is not empty
}

TEST_F(LiveStateFileTest, SetPendingOnAnUnreadableFileWritesNothing) {
  fs::create_directories(file_);
  // Even a clear loads first, and the error returns before anything is saved.
  auto r = state::set_pending(dir_, "codex", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<AppError::Io>());
  EXPECT_TRUE(fs::is_directory(file_));
}

TEST(LiveStateRecords, KeyOfGivesTheSmallestKeyOfAProvider) {
  StackState s;
  // The longer key of p1 comes first here, so returning the first match would give "zhipu-2";
  // "zhipu" is smaller because a prefix sorts before the longer text.
  s.keys = {{"zhipu-2", "p1"}, {"kimi", "p2"}, {"zhipu", "p1"}};
  EXPECT_EQ(s.key_of("p1"), "zhipu");
  EXPECT_EQ(s.key_of("p2"), "kimi");
  EXPECT_EQ(s.key_of("p3"), std::nullopt);
  EXPECT_EQ(s.key_of("P1"), std::nullopt);
}

TEST(LiveStateRecords, MembershipIsExactAndCaseSensitive) {
  StackState s;
  // The near misses below differ by case in both directions or are a mere prefix.
  s.members = {"p1", "Kimi"};
  EXPECT_TRUE(s.is_member("p1"));
  EXPECT_FALSE(s.is_member("P1"));
  EXPECT_FALSE(s.is_member("p"));
  EXPECT_FALSE(s.is_member("kimi"));
}

TEST(LiveStateRecords, ARecordWithOnlyAKeptKeyIsNotEmpty) {
  AppLiveState r;
  EXPECT_TRUE(r.is_empty());
  // set_pending drops empty records, so a kept key has to count or clearing a journal would lose
  // it.
  r.extra["note"] = 1;
  EXPECT_FALSE(r.is_empty());
  AppLiveState s;
  // A key kept inside the stack counts too: emptiness looks below the record's own fields.
  s.stack.extra["note"] = 1;
  EXPECT_FALSE(s.is_empty());
  AppLiveState t;
  t.attached = true;
  EXPECT_FALSE(t.is_empty());
}

}  // namespace
}  // namespace vevodaz::mode
