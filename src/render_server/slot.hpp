#pragma once
// The render server's single job slot, shared by the server thread (which installs a job and waits
// for its outcome) and the render window's commands on the UI thread (which deliver it).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/result.hpp"

namespace tovik::render_server {

struct Outcome {
  struct Bytes {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> filename;
  };
  struct Written {
    std::string path;
    std::uint64_t size = 0;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Bytes, Written, Failed> value;
};

// A one-job outcome channel: unbounded, never blocks the sender; the receiver's wait ends as closed
// once the sender is gone.
class OutcomeChannel {
 public:
  void send(Outcome o);
  void close();
  // Absent on time-out or when closed with nothing queued.
  std::optional<Outcome> receive(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Outcome> queue_;
  bool closed_ = false;
};

struct ActiveJob {
  std::shared_ptr<OutcomeChannel> sender;
  std::optional<std::string> output;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::optional<std::string> filename;
  std::optional<std::pair<std::string, std::uint64_t>> written;
  bool finished = false;
  // The web view the job's window created; commands from any other view are not this job's.
  std::uint64_t view_id = 0;
};

class RenderSlot {
 public:
  enum class Install { Installed, Broken, Busy };
  Install install(std::shared_ptr<OutcomeChannel> channel, std::optional<std::string> output);
  // Binds the installed job to the web view of its render window.
  void bind_view(std::uint64_t view_id);
  void clear();
  // Hands the first outcome of the current job to its channel; later ones are dropped.
  void finish(Outcome outcome);

  // The render window's commands; `view_id` identifies the calling web view.
  Status cli_write(std::uint64_t view_id, std::vector<std::uint8_t> bytes, std::optional<std::string> filename);
  void cli_done(std::uint64_t view_id);
  void cli_fail(std::uint64_t view_id, std::string message);

  bool broken() const;
  void mark_broken_for_test();

 private:
  bool owns(std::uint64_t view_id) const { return job_ && job_->view_id != 0 && job_->view_id == view_id; }
  mutable std::mutex mutex_;
  bool broken_ = false;  // set when a holder of the lock failed; never cleared
  std::optional<ActiveJob> job_;
};

}  // namespace tovik::render_server
