#pragma once
// Builds the application context on a thread of its own with an 8 MiB stack; the first thread waits.
#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include "context/context.hpp"
#include "platform/core/result.hpp"

namespace tovik {

inline constexpr const char* kContextThreadName = "gen-app-context";  // at most 15 bytes on Linux
inline constexpr std::size_t kContextStackSize = 8u << 20;

enum class ContextFailure { ThreadNotCreated, Panicked };

struct ContextBuildError {
  ContextFailure kind;
  std::string message;  // already reported on standard error
};

// Runs `body` on the context thread and hands its context back. An exception or error in the body
// is the thread's panic: its report ("thread '…' panicked: …") and then the line saying that the
// generated context panicked go to standard error.
std::variant<context::AppContext, ContextBuildError> build_on_context_thread(
    std::function<Result<context::AppContext>()> body);

}  // namespace tovik
