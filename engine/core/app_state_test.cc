#include "engine/core/app_state.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

namespace vevodaz {

// The database type is only declared down here; a stand-in object of our own gives the handle
// something to point at, with a deleter that records when the last holder lets go.
struct Tracked {
  explicit Tracked(bool* flag) : released(flag) {}
  ~Tracked() { *released = true; }
  bool* released;
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, const boost::json::value& payload) override {
    seen.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, boost::json::value>> seen;
};

TEST(AppState, SharesTheDatabaseHandleItWasGiven) {
  bool released = false;
  auto owner = std::make_shared<Tracked>(&released);
  // Aliasing constructor: a database handle that keeps `owner` alive without a Database object.
  std::shared_ptr<database::Database> db(owner, reinterpret_cast<database::Database*>(owner.get()));
  {
    AppState state = AppState::create(db);
    EXPECT_EQ(state.db.get(), db.get());
    owner.reset();
    db.reset();
    EXPECT_FALSE(released) << "the state keeps the database alive";
  }
  EXPECT_TRUE(released) << "the state's handle is the last one";
}

TEST(AppState, EventsGoThroughTheSinkOnlyWhenOneIsPresent) {
  AppState without = AppState::create(nullptr);
  without.emit("usage-log-recorded", nullptr);  // no sink: nothing happens, nothing crashes

  auto sink = std::make_shared<RecordingSink>();
  AppState with = AppState::create(nullptr, sink);
  with.emit("usage-log-recorded", nullptr);
  with.emit("provider-switched", boost::json::object{{"appType", "claude"}});
  ASSERT_EQ(sink->seen.size(), 2u);
  EXPECT_EQ(sink->seen[0].first, "usage-log-recorded");
  EXPECT_TRUE(sink->seen[0].second.is_null());
  EXPECT_EQ(sink->seen[1].first, "provider-switched");
  EXPECT_EQ(sink->seen[1].second.at("appType"), "claude");
}

}  // namespace vevodaz
