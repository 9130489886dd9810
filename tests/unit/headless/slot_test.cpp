/*
 * Exercises RenderSlot, which holds one render job at a time, and OutcomeChannel, through which
 * that job's single outcome reaches the waiting side. A job is installed with its channel and an
 * optional output path, then bound to a view id. After that, cli_write, cli_fail and cli_done
 * calls count only when they name the bound view. clear() ends the job and closes its channel, and
 * a broken slot refuses both installs and writes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "render_server/slot.hpp"

using namespace tovik::render_server;
using namespace std::chrono_literals;

namespace {
// Installs a fresh channel and binds view 7, so every cli_* call in these tests passes 7 to reach
// the job.
struct Job {
  RenderSlot slot;
  std::shared_ptr<OutcomeChannel> channel = std::make_shared<OutcomeChannel>();
  explicit Job(std::optional<std::string> output = std::nullopt, std::uint64_t view = 7) {
    EXPECT_EQ(slot.install(channel, std::move(output)), RenderSlot::Install::Installed);
    slot.bind_view(view);
  }
  Outcome take() {
    auto o = channel->receive(1s);
    EXPECT_TRUE(o);
    // Falls back to a Failed outcome so the caller still gets a value after the expectation above
    // has failed.
    return o ? *o : Outcome{Outcome::Failed{"none"}};
  }
};
}  // namespace

TEST(RenderSlot, BytesWrittenAndFailedOutcomes) {
  {
    Job j;
    ASSERT_TRUE(j.slot.cli_write(7, {1, 2}, "a.png"));
    ASSERT_TRUE(j.slot.cli_write(7, {3}, std::nullopt));  // the last call stands, name included
    j.slot.cli_done(7);
    auto o = std::get<Outcome::Bytes>(j.take().value);
    EXPECT_EQ(o.bytes, std::vector<std::uint8_t>{3});
    EXPECT_FALSE(o.filename);
  }
  {
    // Including the process id in the name keeps separate test processes from writing the same
    // file.
    const auto path = std::filesystem::temp_directory_path() / ("slot-" + std::to_string(getpid()) + ".bin");
    Job j(path.string());
    // With an output path the bytes go to the file and the name passed here is dropped; the
    // outcome reports the path and a byte count of 3.
    ASSERT_TRUE(j.slot.cli_write(7, {1, 2, 3}, "ignored.png"));
    j.slot.cli_done(7);
    auto o = std::get<Outcome::Written>(j.take().value);
    EXPECT_EQ(o.path, path.string());
    EXPECT_EQ(o.size, 3u);
    std::filesystem::remove(path);
  }
  {
    Job j;
    j.slot.cli_done(7);
    EXPECT_EQ(std::get<Outcome::Failed>(j.take().value).message, "the render finished without producing any bytes");
  }
}

TEST(RenderSlot, FirstOutcomeWinsAndOtherViewsAreNotTheJob) {
  Job j;
  // A window left over from an earlier job cannot feed this one.
  EXPECT_EQ(j.slot.cli_write(3, {1}, std::nullopt).error(), "no render job is active");
  // Both calls for view 3 are ignored, the fail on view 7 becomes the outcome, and the later
  // cli_done sends nothing further.
  j.slot.cli_fail(3, "stale");
  j.slot.cli_fail(7, "broke");
  j.slot.cli_done(7);
  EXPECT_EQ(std::get<Outcome::Failed>(j.take().value).message, "broke");
  EXPECT_FALSE(j.channel->receive(50ms));

  // A slot already holding a job refuses a second install; clear() then closes the old channel.
  EXPECT_EQ(j.slot.install(std::make_shared<OutcomeChannel>(), std::nullopt), RenderSlot::Install::Busy);
  j.slot.clear();
  EXPECT_FALSE(j.channel->receive(1s));  // closed: the wait ends at once
  EXPECT_EQ(j.slot.cli_write(7, {1}, std::nullopt).error(), "no render job is active");
  j.slot.mark_broken_for_test();
  EXPECT_EQ(j.slot.install(std::make_shared<OutcomeChannel>(), std::nullopt), RenderSlot::Install::Broken);
  EXPECT_EQ(j.slot.cli_write(7, {1}, std::nullopt).error(), "render slot unavailable");
}

TEST(RenderSlot, ChannelWaitTimesOut) {
  OutcomeChannel c;
  EXPECT_FALSE(c.receive(100ms));
  std::thread([&] { c.send(Outcome{Outcome::Failed{"x"}}); }).join();
  // The value sent from the other thread stays queued, so even a zero wait returns it.
  EXPECT_TRUE(c.receive(0ms));
}
