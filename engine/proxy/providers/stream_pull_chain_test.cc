// Converters chained over one upstream (a filter over a filter, as Codex's native answers pass
// them): the frames every link makes of one upstream read are ready together, so the writer sends
// them in one write.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/proxy/providers/stream_pull.h"
#include "testing/io_runner.h"

namespace vevodaz::proxy::providers::stream_pull {
namespace {

// Hands out its reads one per `next()`, counting them.
class ScriptedUpstream final : public BodyStream {
 public:
  ScriptedUpstream(std::vector<std::string> reads, int* taken) : reads_(std::move(reads)), taken_(taken) {}
  boost::asio::awaitable<BodyRead> next() override {
    if (next_ == reads_.size()) co_return BodyRead(std::nullopt);
    ++*taken_;
    co_return BodyRead(reads_[next_++]);
  }

 private:
  std::vector<std::string> reads_;
  std::size_t next_ = 0;
  int* taken_;
};

// One frame per complete "\n\n"-ended block, tagged with the link's name.
class BlockSplitter {
 public:
  explicit BlockSplitter(std::string tag) : tag_(std::move(tag)) {}
  std::vector<std::string> feed(std::string_view bytes) {
    held_ += bytes;
    std::vector<std::string> out;
    for (std::size_t end; (end = held_.find("\n\n")) != std::string::npos;) {
      out.push_back(tag_ + held_.substr(0, end + 2));
      held_.erase(0, end + 2);
    }
    return out;
  }
  std::vector<std::string> finish() {
    ended_ = true;
    return {};
  }
  std::vector<std::string> fail(std::string_view) {
    ended_ = true;
    return {};
  }
  bool ended() const { return ended_; }

 private:
  std::string tag_;
  std::string held_;
  bool ended_ = false;
};

boost::asio::awaitable<BodyRead> pull(std::shared_ptr<BodyStream> stream) { co_return co_await stream->next(); }

// The frames one write would carry: one pulled, then every one ready without waiting.
std::vector<std::string> one_write(testing::IoRunner& io, const std::shared_ptr<BodyStream>& stream) {
  std::vector<std::string> frames;
  BodyRead first = io.run(pull(stream));
  if (!first || !*first) return frames;
  frames.push_back(std::move(**first));
  while (auto ready = stream->take_ready()) frames.push_back(std::move(*ready));
  return frames;
}

TEST(ChainedPushParsers, TheFramesOfOneUpstreamReadAreReadyTogetherThroughEveryLink) {
  testing::IoRunner io(1);
  int taken = 0;
  auto upstream = std::make_shared<ScriptedUpstream>(
      std::vector<std::string>{"data: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n", "data: 5\n\ndata: 6\n\n"}, &taken);
  auto inner = make_push_parser_stream(upstream, BlockSplitter("a:"));
  auto outer = make_push_parser_stream(inner, BlockSplitter("b:"));

  const std::vector<std::string> first = one_write(io, outer);
  EXPECT_EQ(first, (std::vector<std::string>{"b:a:data: 1\n\n", "b:a:data: 2\n\n", "b:a:data: 3\n\n", "b:a:data: 4\n\n"}));
  EXPECT_EQ(taken, 1) << "the first read's frames need no second read";

  const std::vector<std::string> second = one_write(io, outer);
  EXPECT_EQ(second, (std::vector<std::string>{"b:a:data: 5\n\n", "b:a:data: 6\n\n"}));
  EXPECT_EQ(taken, 2);
  EXPECT_TRUE(one_write(io, outer).empty()) << "then the end";
}

}  // namespace
}  // namespace vevodaz::proxy::providers::stream_pull
