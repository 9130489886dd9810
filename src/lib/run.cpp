#include "lib/run.hpp"

#include <cstdio>

namespace tovik {
int run(int, char**) {
  std::fputs("Tovik 1.1.0\n", stdout);
  return 0;
}
}  // namespace tovik
