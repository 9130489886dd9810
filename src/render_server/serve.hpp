#pragma once
// The render server's accept loop: one framed request per connection, answered and closed, one
// connection at a time.
#include <functional>
#include <string>

#include "cli/mode.hpp"
#include "render_server/slot.hpp"

namespace tovik::render_server {

// Renders one job and returns its outcome once the render window has gone.
using RenderStep = std::function<Outcome(const cli::CliJob&)>;

// Reads one request from `fd` and makes its reply body: the frame, the request, the token, the
// argument list and, for a render, `render`'s outcome. Writes nothing.
std::string answer_request(int fd, const std::string& token, const std::string& version, const RenderStep& render);

// Reads, checks and answers one accepted connection, then closes it. False when the peer was
// refused (not loopback) and nothing was answered.
bool serve_connection(int fd, const std::string& token, const std::string& version, const RenderStep& render);

// Loops over the listener's connections for the rest of the process.
[[noreturn]] void serve(int listener, std::string token, std::string version, RenderStep render);

}  // namespace tovik::render_server
