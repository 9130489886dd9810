#pragma once
// The desktop start-up of the desktop and search-provider modes: main window, menu bar, shared state,
// bus services. Returns only if its event loop returns.
#include "context/context.hpp"

namespace tovik {

void run_gui(context::AppContext context, bool search_provider);

}  // namespace tovik
