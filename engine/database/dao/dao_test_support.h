// A fresh engine database in a temporary home, with raw SQL access to its own connection for
// arranging rows the operations under test would never write.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/database/db_test_support.h"
#include "testing/temp_home.h"

namespace vevodaz::database::test {

// The value of a result that must succeed; a failure is reported with its display text.
template <typename T>
T must(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    return T{};
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class DaoTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto db = Database::init(options());
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = std::move(*db);
  }

  virtual DatabaseOptions options() { return {}; }

  Database& db() { return *db_; }

  // Runs SQL on the database's own connection (so TEMP triggers apply to the operations). These
  // three first let the batch writer finish the rows already handed to it, so they read (and
  // change) what the operations before them left.
  void sql(std::string_view text) {
    db_->flush_batch_writes();
    auto conn = lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    auto r = (*conn)->execute_batch(text);
    ASSERT_TRUE(r.has_value()) << r.error().message << " in " << text;
  }
  Table rows(std::string_view text) {
    db_->flush_batch_writes();
    auto conn = lock_recovering(*db_);
    EXPECT_TRUE(conn.has_value());
    return query(**conn, text);
  }
  std::string one(std::string_view text) {
    db_->flush_batch_writes();
    auto conn = lock_recovering(*db_);
    EXPECT_TRUE(conn.has_value());
    return scalar(**conn, text);
  }
  // Rows changed on the connection so far: an operation that writes nothing leaves it unchanged.
  std::string total_changes() { return one("SELECT total_changes()"); }

  std::shared_ptr<Database> db_;
};

}  // namespace vevodaz::database::test
