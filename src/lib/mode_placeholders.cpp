// Entry points of run modes that this build does not carry yet. Each says so and fails; none
// pretends to succeed. A module that provides its mode deletes its placeholder here.
#include <cstdio>
#include <cstdlib>

#include "lib/gui.hpp"

namespace tovik {

namespace {
[[noreturn]] void not_in_this_build(const char* mode) {
  std::fprintf(stderr, "tovik: this build does not run the %s yet\n", mode);
  std::exit(1);
}
}  // namespace

void run_gui(context::AppContext, bool search_provider) {
  not_in_this_build(search_provider ? "search provider" : "desktop app");
}


}  // namespace tovik
