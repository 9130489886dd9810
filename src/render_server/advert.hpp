#pragma once
// The advert file "render.json" that tells local programs where the render server listens and
// which token to send, and the server's idle rule.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace tovik::render_server {

// Milliseconds since the Unix epoch of the last accepted or answered connection.
extern std::atomic<std::uint64_t> LAST_ACTIVITY;
std::uint64_t now_ms();

// The pretty-printed advert: {"pid", "port", "token", "version"}, no line break after "}".
std::string advert_text(std::uint64_t pid, std::uint16_t port, const std::string& token, const std::string& version);

// Writes the advert atomically: a new 0600 file beside it (never following a link), renamed over
// "render.json"; a missing data directory is created 0700. Remembers the path and token for
// clear_advert. Errors: "could not create {dir}: …", "could not write {path}: …".
Status write_advert(const std::filesystem::path& data_dir, const std::string& text, const std::string& token);

// Removes the advert if it is still this process's (same pid and token); failures are silent.
void clear_advert();
// Whether an advert's text (whoever wrote the file) names this pid and token.
bool advert_is_ours(std::string_view text, std::uint64_t pid, std::string_view token);
std::optional<std::filesystem::path> advert_path();

// TOVIK_RENDER_IDLE: 900 when absent or unusable, 0 for no limit.
std::uint64_t idle_limit_secs();
// Starts the detached idle thread (limit > 0): ends the process with status 0 once no connection
// has come for the limit, removing the advert first.
void start_idle_watchdog(std::uint64_t limit_secs);

}  // namespace tovik::render_server
