#include "engine/database/dao/failover.h"

#include <gtest/gtest.h>

#include "engine/database/dao/dao_test_support.h"
#include "testing/log_capture.h"

namespace vevodaz::database {
namespace {

using test::must;

class FailoverQueueTest : public test::DaoTest {};

TEST_F(FailoverQueueTest, QueueOrderAndMembership) {
  EXPECT_TRUE(must(db().get_failover_queue(AppType::Claude)).empty());
  EXPECT_TRUE(must(db().get_failover_providers(AppType::Claude)).empty());
  sql("INSERT INTO providers (id, app_type, name, settings_config, sort_index, notes, in_failover_queue, meta) VALUES "
      "('big', 'claude', 'Big', '{}', 1000000, NULL, 1, '{}'),"
      "('z_none', 'claude', 'Z', '{}', NULL, 'n', 1, '{}'),"
      "('a_none', 'claude', 'A', '{}', NULL, NULL, 1, 'not json'),"
      "('two', 'claude', 'Two', '{}', 2, NULL, 1, '{}'),"
      "('out', 'claude', 'Out', '{}', 0, NULL, 0, '{}'),"
      "('other', 'codex', 'Other', '{}', 0, NULL, 1, '{}')");
  EXPECT_EQ(must(db().get_failover_queue(AppType::Claude)),
            (std::vector<FailoverQueueItem>{{"two", "Two", 2, std::nullopt},
                                            {"a_none", "A", std::nullopt, std::nullopt},
                                            {"z_none", "Z", std::nullopt, "n"},
                                            {"big", "Big", 1000000, std::nullopt}}));

  ::vevodaz::testing::LogCapture logs;
  auto providers = must(db().get_failover_providers(AppType::Claude));
  std::vector<std::string> ids;
  for (const auto& p : providers) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"two", "z_none", "big"}));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, spdlog::level::warn);
  EXPECT_EQ(logs.records()[0].message.rfind("故障转移队列: 跳过读不出来的 a_none: 供应商 a_none 的 meta 无法解析", 0), 0u)
      << logs.records()[0].message;

  sql("UPDATE providers SET sort_index = -3 WHERE id = 'two'");
  EXPECT_FALSE(db().get_failover_queue(AppType::Claude).has_value());
  EXPECT_FALSE(db().get_failover_providers(AppType::Claude).has_value());
}

TEST_F(FailoverQueueTest, ProfilesOrderBySortOrderThenCreation) {
  EXPECT_TRUE(must(db().get_all_profiles()).empty());
  sql("INSERT INTO profiles (id, name, payload, sort_order, created_at, updated_at) VALUES "
      "('unsorted', 'U', 'not json at all', NULL, 1, NULL),"
      "('two', 'T', '{}', 2, 5, 6),"
      "('one_late', 'L', '{}', 1, 9, NULL),"
      "('one_undated', 'N', '{}', 1, NULL, NULL),"
      "('one_early', 'E', '{}', 1, 3, NULL)");
  auto profiles = must(db().get_all_profiles());
  std::vector<std::string> ids;
  for (const auto& p : profiles) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"one_undated", "one_early", "one_late", "two", "unsorted"}));
  EXPECT_EQ(profiles.back(), (Profile{"unsorted", "U", "not json at all", std::nullopt, 1, std::nullopt}));
  EXPECT_EQ(profiles[3], (Profile{"two", "T", "{}", 2, 5, 6}));
}

}  // namespace
}  // namespace vevodaz::database
