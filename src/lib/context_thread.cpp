/*
 * Runs the context-building body on its own pthread with a larger stack and blocks until that
 * thread finishes. Job carries the body in and either the context or a failure message out.
 * thread_main fills the Job, and build_on_context_thread joins the thread before reading it.
 * Because of that join, the Job on the caller's stack outlives the thread that writes into it.
 */
#include "lib/context_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

namespace tovik {

namespace {
struct Job {
  std::function<Result<context::AppContext>()> body;
  std::optional<context::AppContext> context;
  std::string panic;
};

void* thread_main(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // No exception may leave the thread: every failure becomes the panic message.
  try {
    auto built = job->body();
    if (built) {
      job->context.emplace(std::move(*built));
    } else {
      job->panic = built.error();
    }
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown exception";
  }
  // An error with an empty message would leave both fields empty, so this gives the caller a
  // non-empty reason alongside the missing context.
  if (!job->context && job->panic.empty()) job->panic = "no context";
  return nullptr;
}
}  // namespace

std::variant<context::AppContext, ContextBuildError> build_on_context_thread(
    std::function<Result<context::AppContext>()> body) {
  Job job{std::move(body), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::string message = std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc);
    std::fprintf(stderr, "%s\n", message.c_str());
    return ContextBuildError{ContextFailure::ThreadNotCreated, std::move(message)};
  }
  pthread_setname_np(thread, kContextThreadName);
  // The join must come before job is read, since the thread writes into job, which lives on this
  // stack frame.
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "thread '%s' panicked: %s\n", kContextThreadName, job.panic.c_str());
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    return ContextBuildError{ContextFailure::Panicked, std::move(job.panic)};
  }
  return std::move(*job.context);
}

}  // namespace tovik
