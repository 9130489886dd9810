/*
 * Runs tasks on three kinds of threads behind one Impl. A fixed worker pool takes tasks from a
 * FIFO queue. A blocking pool starts threads on demand up to a limit and lets them retire after an
 * idle spell. One timer thread hands due tasks to the worker queue. The destructor stops the timer
 * thread first, then the workers, then waits for the blocking threads, while post_ui queues a task
 * on GLib's default main context instead.
 */
#include "platform/runtime/runtime.hpp"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <thread>
#include <vector>

namespace tovik::runtime {
namespace {

// Catches anything a task throws and reports it on stderr, so one failing task never ends its
// thread.
void run_guarded(Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tovik: task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tovik: task failed\n");
  }
}

}  // namespace

struct Runtime::Impl {
  Options options;

  // Worker pool.
  std::mutex mu;
  std::condition_variable work_ready;
  std::deque<Task> queue;
  std::vector<std::thread> workers;
  bool stopping = false;

  // Blocking pool.
  std::mutex blocking_mu;
  std::condition_variable blocking_work_ready;
  std::condition_variable blocking_thread_ended;
  std::deque<Task> blocking_queue;
  // Counts live blocking threads, waiting ones included; idle_blocking_threads counts only those
  // parked in wait_for.
  unsigned blocking_threads = 0;
  unsigned idle_blocking_threads = 0;
  bool blocking_stopping = false;

  // Timers, ordered by deadline.
  std::mutex timer_mu;
  std::condition_variable timers_changed;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, Task>> timers;
  TimerId next_timer = 1;
  std::thread timer_thread;
  bool timers_stopping = false;

  void worker_loop() {
    for (;;) {
      Task t;
      {
        std::unique_lock lock(mu);
        work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
        // Workers drain the queue on stop: the wait ends once stopping is set, but a worker
        // returns only when no task is left.
        if (queue.empty()) return;
        t = std::move(queue.front());
        queue.pop_front();
      }
      run_guarded(t);
    }
  }

  void blocking_loop() {
    std::unique_lock lock(blocking_mu);
    for (;;) {
      if (!blocking_queue.empty()) {
        Task t = std::move(blocking_queue.front());
        blocking_queue.pop_front();
        lock.unlock();
        run_guarded(t);
        // Destroys the task's captures before the lock is taken again, so their destructors never
        // run while blocking_mu is held.
        t = nullptr;
        lock.lock();
        continue;
      }
      if (blocking_stopping) break;
      ++idle_blocking_threads;
      bool woke = blocking_work_ready.wait_for(lock, options.blocking_idle,
                                               [&] { return blocking_stopping || !blocking_queue.empty(); });
      --idle_blocking_threads;
      // wait_for gives false only when the idle period runs out with neither work nor a stop, so
      // the thread retires; a stop with an empty queue leaves through the stopping check instead.
      if (!woke) break;  // idle too long
    }
    // Decremented under the lock and then announced, so the destructor's wait sees the count reach
    // zero.
    --blocking_threads;
    blocking_thread_ended.notify_all();
  }

  void timer_loop() {
    std::unique_lock lock(timer_mu);
    while (!timers_stopping) {
      if (timers.empty()) {
        timers_changed.wait(lock);
        continue;
      }
      // The deadline is copied: a cancel while waiting may erase this very entry.
      const auto deadline = timers.begin()->first;
      if (timers_changed.wait_until(lock, deadline) == std::cv_status::timeout ||
          std::chrono::steady_clock::now() >= deadline) {
        auto it = timers.begin();
        // Checks the head again, because a cancel may have removed the timer that was being waited
        // on, and the new head may not be due yet.
        if (it == timers.end() || it->first > std::chrono::steady_clock::now()) continue;
        Task t = std::move(it->second.second);
        timers.erase(it);
        lock.unlock();
        // Pushed without timer_mu held, so the timer lock and the worker lock are never held
        // together.
        push(std::move(t));
        lock.lock();
      }
    }
  }

  void push(Task t) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(t));
    }
    work_ready.notify_one();
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  unsigned n = options.workers;
  // Zero means one worker per hardware thread with a minimum of two: a hardware_concurrency() of 0
  // or 1 still gives 2.
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) impl_->workers.emplace_back([this] { impl_->worker_loop(); });
  impl_->timer_thread = std::thread([this] { impl_->timer_loop(); });
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(impl_->timer_mu);
    impl_->timers_stopping = true;
  }
  impl_->timers_changed.notify_all();
  impl_->timer_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->work_ready.notify_all();
  for (auto& t : impl_->workers) t.join();
  // Blocking threads are detached and cannot be joined, so this waits for their count to reach
  // zero; each one first runs whatever is still queued.
  std::unique_lock lock(impl_->blocking_mu);
  impl_->blocking_stopping = true;
  impl_->blocking_work_ready.notify_all();
  impl_->blocking_thread_ended.wait(lock, [&] { return impl_->blocking_threads == 0; });
}

Runtime& Runtime::shared() {
  // Created once and never deleted, so its destructor never runs and its threads are never
  // stopped.
  static Runtime* rt = new Runtime();
  return *rt;
}

void Runtime::spawn(Task task) { impl_->push(std::move(task)); }

void Runtime::spawn_blocking(Task task) {
  std::lock_guard lock(impl_->blocking_mu);
  impl_->blocking_queue.push_back(std::move(task));
  // Grow when no idle thread is left to take it.
  if (impl_->idle_blocking_threads < impl_->blocking_queue.size() &&
      impl_->blocking_threads < impl_->options.blocking_max) {
    // For example, with 1 idle thread, 2 queued tasks (1 < 2) and fewer than blocking_max threads,
    // one more thread starts.
    ++impl_->blocking_threads;
    // The thread holds its own copy of the shared_ptr, so Impl stays alive for as long as any
    // blocking thread runs.
    std::thread([impl = impl_] { impl->blocking_loop(); }).detach();
  }
  impl_->blocking_work_ready.notify_one();
}

TimerId Runtime::after(std::chrono::milliseconds delay, Task task) {
  TimerId id;
  {
    std::lock_guard lock(impl_->timer_mu);
    id = impl_->next_timer++;
    // The multimap allows equal deadlines; the id is what tells entries apart for cancel.
    impl_->timers.emplace(std::chrono::steady_clock::now() + delay, std::make_pair(id, std::move(task)));
  }
  // Wakes the timer thread so that it can wait for an earlier deadline if this timer is the new
  // head.
  impl_->timers_changed.notify_all();
  return id;
}

// Scans linearly because timers are keyed by deadline, not id; returns false once the timer has
// been handed to the workers or was already cancelled.
bool Runtime::cancel(TimerId id) {
  std::lock_guard lock(impl_->timer_mu);
  for (auto it = impl_->timers.begin(); it != impl_->timers.end(); ++it) {
    if (it->second.first == id) {
      impl_->timers.erase(it);
      return true;
    }
  }
  return false;
}

unsigned Runtime::worker_count() const { return static_cast<unsigned>(impl_->workers.size()); }

unsigned Runtime::blocking_threads() const {
  std::lock_guard lock(impl_->blocking_mu);
  return impl_->blocking_threads;
}

namespace {
gboolean run_posted(gpointer data) {
  auto* task = static_cast<Task*>(data);
  run_guarded(*task);
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<Task*>(data); }
}  // namespace

void post_ui(Task task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The Task lives on the heap: run_posted runs it once and returns G_SOURCE_REMOVE, and
  // free_posted then deletes it when the source is destroyed.
  g_source_set_callback(source, run_posted, new Task(std::move(task)), free_posted);
  g_source_attach(source, g_main_context_default());
  // Attaching gave the context its own reference, so dropping ours leaves the source alive until
  // it runs.
  g_source_unref(source);
}

}  // namespace tovik::runtime
