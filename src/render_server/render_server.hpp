#pragma once
// The loopback render server: serves render requests from local programs, announced in render.json,
// and ends the process itself after its idle limit. Never returns.
#include "context/context.hpp"

namespace tovik::render_server {

[[noreturn]] void run(context::AppContext context);

}  // namespace tovik::render_server
