// A later start's arguments, as the running instance takes them over.
#include <gtest/gtest.h>

#include "desktop_shell/handover.hpp"

using tovik::desktop_shell::handover_arguments;
using V = std::vector<std::string>;

TEST(Handover, RelativePathsFollowTheLaterStartsDirectory) {
  EXPECT_EQ(handover_arguments({}, "/w"), V{});
  EXPECT_EQ(handover_arguments({"tovik"}, "/w"), V{});
  EXPECT_EQ(handover_arguments({"tovik", "a.png", "sub/b.pdf", "/abs/c.svg", "tovik://tool/qr", "--open-with=redact",
                                "--search-provider"},
                               "/home/u/work"),
            (V{"/home/u/work/a.png", "/home/u/work/sub/b.pdf", "/abs/c.svg", "tovik://tool/qr", "--open-with=redact",
               "--search-provider"}));
  // No directory came with the hand-over: the arguments stay as given.
  EXPECT_EQ(handover_arguments({"tovik", "a.png"}, ""), V{"a.png"});
}
