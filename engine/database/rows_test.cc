/*
 * Exercises row decoding and the SQLite wrapper beneath it on in-memory databases. The row tests
 * pass a small record through json_column, read_row and Rows, showing which failures set a single
 * row aside and which stop the whole read. The remaining tests pin down what that decoding and
 * other database code rely on: strict column types, rollback when a scope ends without a commit,
 * and cached statements that come back reset.
 */
#include "engine/database/rows.h"

#include <gtest/gtest.h>

#include "engine/database/db_test_support.h"
#include "testing/log_capture.h"

namespace vevodaz::database {
namespace {

struct Server {
  boost::json::value config;
  std::vector<std::string> tags;
};

// The id is read first because the labels of both JSON columns include it. Errors are passed on
// unchanged, since read_row decides by their kind whether the row is set aside or the read fails.
SqlResult<Server> row_to_server(const Statement& row) {
  auto id = row.text(0);
  if (!id) return std::unexpected(id.error());
  auto config = json_column<boost::json::value>(row, 2, "MCP 服务器 " + *id);
  if (!config) return std::unexpected(config.error());
  auto tags = json_column<std::vector<std::string>>(row, 3, "MCP 服务器 " + *id);
  if (!tags) return std::unexpected(tags.error());
  return Server{std::move(*config), std::move(*tags)};
}

class RowsTest : public ::testing::Test {
 protected:
  Connection conn_ = test::open_plain(":memory:");
  void SetUp() override {
    // The last three columns have no declared type, so SQLite stores values as given and a test
    // can put a BLOB where text is expected.
    ASSERT_TRUE(conn_.execute_batch("CREATE TABLE s (id TEXT, name, server_config, tags);").has_value());
  }
  // Steps through the table in insertion order. Undecodable rows are collected in the result,
  // while an error from step or read_row ends the read at once.
  SqlResult<Rows<Server>> read_all() {
    Rows<Server> rows;
    auto st = conn_.prepare("SELECT id, name, server_config, tags FROM s ORDER BY rowid");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto outcome = read_row<Server>(*st, row_to_server);
      if (!outcome) return std::unexpected(outcome.error());
      // Dereferencing is fine here because column 0 was already read as text, by the decoder or by
      // unreadable_entry; otherwise read_row would have returned an error above.
      rows.add(*st->text(0), std::move(*outcome));
    }
    return rows;
  }
};

TEST_F(RowsTest, DamagedJsonIsSetAsideAndOtherFailuresStopTheRead) {
  // Row b holds JSON that is cut off, while row c holds valid JSON of the wrong shape, a number in
  // a list of texts. Both count as conversion failures.
  ASSERT_TRUE(conn_.execute_batch("INSERT INTO s VALUES ('a', 'A', '{\"x\":1}', '[\"t\"]'),"
                                  "('b', 'B', '{\"x\":', '[]'), ('c', 'C', '{}', '[1]'), ('d', 'D', '{}', '[]');")
                  .has_value());
  auto rows = read_all();
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows.entries()[0].first, "a");
  EXPECT_EQ(rows->rows.entries()[1].first, "d");
  ASSERT_EQ(rows->unreadable.size(), 2u);
  EXPECT_EQ(rows->unreadable[0].id, "b");
  EXPECT_EQ(rows->unreadable[0].name, "B");
  EXPECT_TRUE(rows->unreadable[0].reason.starts_with("MCP 服务器 b 的 server_config 无法解析，已保持原样未改动: "))
      << rows->unreadable[0].reason;
  EXPECT_TRUE(rows->unreadable[1].reason.starts_with("MCP 服务器 c 的 tags 无法解析，已保持原样未改动: "))
      << rows->unreadable[1].reason;

  ::vevodaz::testing::LogCapture logs;
  // into_strict consumes its object, so it works on a copy and the original remains for
  // into_readable.
  auto copy = *rows;
  auto strict = std::move(copy).into_strict();
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().to_string(), "数据库错误: " + rows->unreadable[0].reason);
  const std::string reason_b = rows->unreadable[0].reason;
  auto readable = std::move(*rows).into_readable("读取 MCP");
  EXPECT_EQ(readable.size(), 2u);
  // Capture began before into_strict ran, so exactly two records means that only into_readable
  // logged, once per skipped row.
  EXPECT_EQ(logs.records().size(), 2u);
  EXPECT_EQ(logs.records()[0].message, "读取 MCP: 跳过读不出来的 b: " + reason_b);
  EXPECT_EQ(logs.records()[0].target, "vevodaz_lib::database::dao");

  // Not conversion failures: a BLOB where JSON text belongs, or a BLOB name beside broken JSON.
  for (const char* sql : {"DELETE FROM s; INSERT INTO s VALUES ('e', 'E', x'7b7d', '[]');",
                          "DELETE FROM s; INSERT INTO s VALUES ('f', x'00', '{', '[]');"}) {
    // Row e fails directly, as a BLOB is not accepted as text. Row f has broken JSON, which alone
    // would set the row aside, but building its entry needs the name as text; the type error from
    // that read replaces the conversion failure.
    ASSERT_TRUE(conn_.execute_batch(sql).has_value());
    auto failed = read_all();
    ASSERT_FALSE(failed.has_value()) << sql;
    EXPECT_EQ(failed.error().kind, SqlError::Kind::kInvalidType);
  }
}

TEST_F(RowsTest, CleanRowsLogNothing) {
  // The table has no unique constraint, so the same id can be stored twice.
  ASSERT_TRUE(conn_.execute_batch("INSERT INTO s VALUES ('a', 'A', '{}', '[]'), ('a', 'A2', '[]', '[\"z\"]');").has_value());
  ::vevodaz::testing::LogCapture logs;
  auto rows = read_all();
  ASSERT_TRUE(rows.has_value());
  auto map = std::move(*rows).into_readable("x");
  ASSERT_EQ(map.size(), 1u);  // a repeated id replaces the value in its first place
  EXPECT_EQ(map.find("a")->tags, std::vector<std::string>{"z"});
  EXPECT_TRUE(logs.records().empty());
}

TEST(ColumnReads, StorageClassesAreChecked) {
  auto conn = test::open_plain(":memory:");
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold, and the last column is a TEXT
  // value that is not valid UTF-8.
  auto st = conn.prepare("SELECT NULL, 1, 2.5, 'text', x'00', 4294967296, CAST(x'ff' AS TEXT)");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(*st->step());
  struct Case {
    int index;
    bool text_ok, int_ok, real_ok;
  };
  // An integer may be read as a real, but 2.5 is not accepted as an integer, and neither numbers
  // nor BLOBs are turned into text.
  for (const auto& c : {Case{0, false, false, false}, Case{1, false, true, true}, Case{2, false, false, true},
                        Case{3, true, false, false}, Case{4, false, false, false}}) {
    EXPECT_EQ(st->text(c.index).has_value(), c.text_ok) << c.index;
    EXPECT_EQ(st->int64(c.index).has_value(), c.int_ok) << c.index;
    EXPECT_EQ(st->real(c.index).has_value(), c.real_ok) << c.index;
  }
  EXPECT_EQ(st->text(0).error().message, "Invalid column type Null at index: 0, name: NULL");
  EXPECT_EQ(st->int32(5).error().kind, SqlError::Kind::kOutOfRange);
  // The storage class is right but the bytes are not, so this is a conversion failure rather than
  // a type error.
  EXPECT_EQ(st->text(6).error().kind, SqlError::Kind::kConversion);
  // The query has seven columns, 0 to 6, so 9 is out of range.
  EXPECT_EQ(st->text(9).error().kind, SqlError::Kind::kInvalidIndex);
}

TEST(Transactions, RollBackUnlessFinished) {
  auto conn = test::open_plain(":memory:");
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (x);").has_value());
  {
    // The transaction leaves scope without a commit, so its destructor must roll the insert back;
    // the savepoint in the next block is tested the same way.
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", 1).has_value());
  }
  {
    auto sp = Savepoint::open(conn, "outer");
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", 2).has_value());
  }
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", 3).has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  // 1 and 2 were undone and only the committed 3 remains.
  EXPECT_EQ(test::scalar(conn, "SELECT group_concat(x) FROM t"), "3");
  EXPECT_TRUE(conn.is_autocommit());
}

TEST(StatementCache, ReusesAndResetsStatements) {
  auto conn = test::open_plain(":memory:");
  sqlite3_stmt* first = nullptr;
  {
    auto st = conn.prepare_cached("SELECT ?1");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind(1, "a").has_value());
    ASSERT_TRUE(*st->step());
    // The handle is kept to recognise the statement later; leaving the scope returns the statement
    // to the cache.
    first = st->handle();
  }
  auto st = conn.prepare_cached("SELECT ?1");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->handle(), first);
  // Getting a row again shows that the reused statement was reset and starts from the beginning.
  // Its parameter is deliberately left unbound, which SQLite reads as NULL.
  ASSERT_TRUE(*st->step());
  EXPECT_TRUE(st->is_null(0));  // bindings were cleared when it went back
}

}  // namespace
}  // namespace vevodaz::database
