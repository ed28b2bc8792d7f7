#include "base/watchdog.hpp"

#include <deque>
#include <vector>

#include <gtest/gtest.h>

namespace quippa {
namespace {

// Loops that run what was posted to them only when told to.
struct FakeLoops {
  std::vector<std::deque<std::function<void()>>> queues;
  explicit FakeLoops(size_t n) : queues(n) {}
  LoopPings::Post post() {
    return
        [this](size_t loop, std::function<void()> fn) { queues.at(loop).push_back(std::move(fn)); };
  }
  void run(size_t loop) {
    while (!queues[loop].empty()) {
      auto fn = std::move(queues[loop].front());
      queues[loop].pop_front();
      fn();
    }
  }
  void runAll() {
    for (size_t i = 0; i < queues.size(); ++i) run(i);
  }
};

TEST(LoopPings, BeatOnlyWhileEveryLoopAnswers) {
  FakeLoops loops(3);
  LoopPings pings(3, loops.post());
  for (auto& q : loops.queues) EXPECT_EQ(q.size(), 1u);  // the first pings go out at once
  EXPECT_FALSE(pings.check());                           // not yet run
  loops.runAll();
  EXPECT_TRUE(pings.check());
  loops.runAll();
  EXPECT_TRUE(pings.check());

  // Loop 1 sticks: no beat, however long, and no queue of pings behind it.
  loops.run(0);
  loops.run(2);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(pings.check());
    loops.run(0);
    loops.run(2);
  }
  EXPECT_EQ(loops.queues[1].size(), 1u);
  // Loop 1 goes on: beats again once its ping has run and the fresh ones have too.
  loops.run(1);
  EXPECT_TRUE(pings.check());
  EXPECT_FALSE(pings.check());
  loops.runAll();
  EXPECT_TRUE(pings.check());
}

}  // namespace
}  // namespace quippa
