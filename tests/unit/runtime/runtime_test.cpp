// The async runtime: worker pool, a blocking pool that grows and shrinks, timers, channels, and
// posting to the thread that runs the default main context.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"

using namespace tovik::runtime;
using namespace std::chrono_literals;

// Only the 20 non-throwing tasks count down the latch. Reaching 20 with two workers shows that the
// throwing task did not take a worker out of the pool.
TEST(Runtime, WorkersRunTasksAndSurviveOneThatThrows) {
  Runtime rt(Runtime::Options{.workers = 2});
  EXPECT_EQ(rt.worker_count(), 2u);
  std::atomic<int> done{0};
  std::latch all(20);
  rt.spawn([] { throw std::runtime_error("boom"); });
  for (int i = 0; i < 20; ++i) {
    rt.spawn([&] {
      ++done;
      all.count_down();
    });
  }
  all.wait();
  EXPECT_EQ(done, 20);
}

// Every task waits for all the others to have started: only a pool that grows gets through.
TEST(Runtime, BlockingPoolGrowsWhileAllAreBusyAndShrinksWhenIdle) {
  // blocking_idle sets how long an idle blocking thread waits before it exits, which the shrink
  // check below depends on.
  Runtime rt(Runtime::Options{.workers = 1, .blocking_idle = 200ms});
  constexpr int kTasks = 24;
  std::latch started(kTasks);
  std::latch finished(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn_blocking([&] {
      // Each task blocks here until all 24 have arrived. The latch only opens if 24 blocking
      // threads run at the same time; a pool that does not grow would deadlock.
      started.arrive_and_wait();
      finished.count_down();
    });
  }
  finished.wait();
  EXPECT_GE(rt.blocking_threads(), static_cast<unsigned>(kTasks));
  // Polls for up to 50 × 50 ms = 2.5 s for the idle threads to exit after their 200 ms idle time.
  for (int i = 0; i < 50 && rt.blocking_threads() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rt.blocking_threads(), 0u);
  // And it grows again after shrinking.
  auto f = rt.blocking([] { return 42; });
  EXPECT_EQ(f.get(), 42);
  // An exception thrown in a blocking task comes back through the future's get.
  auto g = rt.blocking([]() -> int { throw std::runtime_error("no"); });
  EXPECT_THROW(g.get(), std::runtime_error);
}

TEST(Runtime, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  Runtime rt(Runtime::Options{.workers = 1});
  std::mutex mu;
  std::vector<int> order;
  std::latch fired(3);
  // Each callback records its number under the mutex, since timer callbacks run on another thread.
  auto note = [&](int n) {
    return [&, n] {
      {
        std::lock_guard lock(mu);
        order.push_back(n);
      }
      fired.count_down();
    };
  };
  // Timers are registered out of deadline order. They must fire by deadline: 20 ms, 100 ms, then
  // 150 ms.
  rt.after(150ms, note(3));
  const TimerId cancelled = rt.after(60ms, note(99));
  rt.after(100ms, note(2));
  rt.after(20ms, note(1));
  EXPECT_TRUE(rt.cancel(cancelled));
  // A second cancel of the same id reports false, since the timer is already gone.
  EXPECT_FALSE(rt.cancel(cancelled));
  fired.wait();
  // The extra wait gives any wrongly delivered timer time to appear in the order.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Cancelling the timer the timer thread is waiting for must not disturb it (it once read the
// cancelled entry after waking).
TEST(Runtime, CancellingTheNextTimerWhileItIsAwaited) {
  Runtime rt(Runtime::Options{.workers = 1});
  std::atomic<int> fired{0};
  int cancelled = 0;
  for (int round = 0; round < 200; ++round) {
    // In each round, a 5 ms timer that adds 1000 is registered, then a 1 ms timer that adds 1,
    // then the 5 ms timer is cancelled.
    const TimerId id = rt.after(5ms, [&] { fired += 1000; });
    rt.after(1ms, [&] { ++fired; });
    // A cancel can lose to a timer that already fired, so only successful cancels are counted. For
    // example, 150 cancelled gives 200 + 1000 × 50.
    cancelled += rt.cancel(id) ? 1 : 0;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fired, 200 + 1000 * (200 - cancelled));
}

TEST(Runtime, ChannelDeliversInOrderAndEndsWhenClosed) {
  Channel<int> ch;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ch.send(i);
    ch.close();
  });
  std::vector<int> got;
  while (auto v = ch.recv()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  // A closed channel refuses new values. recv_for on it returns no value.
  EXPECT_FALSE(ch.send(1));
  EXPECT_FALSE(ch.recv_for(10ms).has_value());
}

TEST(Runtime, PostUiRunsInOrderOnTheLoopThread) {
  // The loop runs on the default main context (null context), which is where post_ui delivers
  // callbacks.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const auto loop_thread = std::this_thread::get_id();
  std::vector<int> order;
  bool all_on_loop = true;
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) {
      // Callbacks run on the loop thread, so order and all_on_loop are only touched there. The
      // 50th one quits the loop, which lets g_main_loop_run return.
      post_ui([&, i] {
        all_on_loop = all_on_loop && std::this_thread::get_id() == loop_thread;
        order.push_back(i);
        if (i == 49) g_main_loop_quit(loop);
      });
    }
  });
  g_main_loop_run(loop);
  poster.join();
  g_main_loop_unref(loop);
  EXPECT_TRUE(all_on_loop);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}
