#include "engine/services/claude_account/snapshot/write_gate.h"

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace vevodaz::services::claude_account::snapshot {
namespace {

namespace fs = std::filesystem;

// Writes `text` to `file` as another writer does: a new file renamed over it.
void put(const fs::path& file, std::string_view text) {
  const fs::path next = file.parent_path() / "other.new";
  std::ofstream(next, std::ios::binary) << text;
  fs::rename(next, file);
}

class WriteGateTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // The names in the file's folder, to see that no staged or set-aside file is left.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path dir_ = home_.path() / "slot";
  fs::path file_ = dir_ / "f.json";
};

// What another process does to the file between the gate's yes and the write's landing (a holder
// stopped right there while its locks were broken): what it wrote stays, and the write fails with
// the gate's answer asked again; what nobody touched is written or removed as asked.
TEST_F(WriteGateTest, AFileAnotherProcessChangedAfterTheGateLetTheWriteGoIsKept) {
  const struct {
    std::string name;
    bool remove;                          // remove_gated, else write_gated of "ours"
    std::optional<std::string> before;    // the file before; none: missing
    std::function<void(const fs::path&)> other;  // after the gate said yes
    std::optional<std::string> after;     // the file after; none: missing
    std::string error;                    // "" for success
  } cases[] = {
      {"write, nobody in between", false, "old", nullptr, "ours", ""},
      {"write of a new file, nobody in between", false, std::nullopt, nullptr, "ours", ""},
      {"write, rewritten in between", false, "old",
       [](const fs::path& f) { put(f, "theirs"); }, "theirs", "lost"},
      {"write of a new file, made in between", false, std::nullopt,
       [](const fs::path& f) { put(f, "theirs"); }, "theirs", "lost"},
      {"write, written anew with the same bytes in between", false, "old",
       [](const fs::path& f) { put(f, "old"); }, "old", "lost"},
      {"write, removed in between", false, "old", [](const fs::path& f) { fs::remove(f); }, std::nullopt, "lost"},
      {"removal, nobody in between", true, "old", nullptr, std::nullopt, ""},
      {"removal of a missing file", true, std::nullopt, nullptr, std::nullopt, ""},
      {"removal, rewritten in between", true, "old",
       [](const fs::path& f) { put(f, "theirs"); }, "theirs", "lost"},
      {"removal, written anew with the same bytes in between", true, "old",
       [](const fs::path& f) { put(f, "old"); }, "old", "lost"},
      {"removal, removed in between", true, "old", [](const fs::path& f) { fs::remove(f); }, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.before) put(file_, *c.before);
    int asked = 0;
    const WriteGate gate = [&](const fs::path& asked_about) -> Result<void> {
      EXPECT_EQ(asked_about, file_);
      if (++asked > 1) return std::unexpected(AppError::message("lost"));
      if (c.other) c.other(file_);
      return {};
    };
    const Result<void> result = c.remove ? remove_gated(file_, gate) : write_gated(file_, "ours", 0600, gate);
    EXPECT_EQ(result ? std::string() : result.error().to_string(), c.error);
    EXPECT_EQ(::vevodaz::testing::read_file(file_), c.after);
    EXPECT_EQ(names(), c.after ? std::set<std::string>{"f.json"} : std::set<std::string>{});
  }
}

// A changed file is kept also when the gate, asked again, lets the write go (a writer that took no
// lock): the write fails with its own error. A removal takes a link away, not what it points to.
TEST_F(WriteGateTest, AChangeNoLockExplainsStillStopsTheWriteAndARemovalTakesALinkAway) {
  fs::create_directories(dir_);
  put(file_, "old");
  bool first = true;
  auto written = write_gated(file_, "ours", 0600, [&](const fs::path& f) -> Result<void> {
    if (std::exchange(first, false)) put(f, "theirs");
    return {};
  });
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().to_string(), file_.string() + " 在写入时被别的进程改动了，没有覆盖");
  EXPECT_EQ(::vevodaz::testing::read_file(file_), "theirs");

  const fs::path link = dir_ / "link.json";
  fs::create_symlink(file_, link);
  ASSERT_TRUE(remove_gated(link, {}).has_value());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(::vevodaz::testing::read_file(file_), "theirs");
  EXPECT_EQ(names(), std::set<std::string>{"f.json"});
}

}  // namespace
}  // namespace vevodaz::services::claude_account::snapshot
