/*
 * Implements the outcome channel and the single render job slot that the server thread and the UI
 * thread share. The server thread installs a job with a new channel and waits on it. The UI thread
 * binds the window's view id, and that view's cli_write, cli_done and cli_fail calls then deliver
 * the result. A finished flag lets each job send at most one outcome. Every RenderSlot method
 * takes the one mutex, and once broken_ is set the slot methods other than broken() do nothing or
 * return an error.
 */
#include "render_server/slot.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "cli/headless/output.hpp"

namespace tovik::render_server {

void OutcomeChannel::send(Outcome o) {
  {
    std::lock_guard lock(mutex_);
    // After close, sends are dropped, so an outcome that arrives after the slot was cleared is
    // never queued.
    if (closed_) return;
    queue_.push_back(std::move(o));
  }
  cv_.notify_all();
}

void OutcomeChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<Outcome> OutcomeChannel::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns an outcome already queued even when the channel is closed; otherwise the result is
  // absent on time-out or when the channel is closed.
  cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  Outcome o = std::move(queue_.front());
  queue_.pop_front();
  return o;
}

RenderSlot::Install RenderSlot::install(std::shared_ptr<OutcomeChannel> channel, std::optional<std::string> output) {
  std::lock_guard lock(mutex_);
  if (broken_) return Install::Broken;
  if (job_) return Install::Busy;
  // view_id stays 0 until bind_view, and owns() rejects 0, so no window command is accepted before
  // the bind.
  job_ = ActiveJob{std::move(channel), std::move(output), std::nullopt, std::nullopt, std::nullopt, false, 0};
  return Install::Installed;
}

void RenderSlot::bind_view(std::uint64_t view_id) {
  std::lock_guard lock(mutex_);
  if (!broken_ && job_) job_->view_id = view_id;
}

void RenderSlot::clear() {
  std::lock_guard lock(mutex_);
  if (broken_ || !job_) return;
  // Closing the channel wakes a waiting receive and makes any later send a no-op.
  if (job_->sender) job_->sender->close();
  job_.reset();
}

void RenderSlot::finish(Outcome outcome) {
  std::lock_guard lock(mutex_);
  if (broken_ || !job_ || job_->finished) return;
  job_->finished = true;
  job_->sender->send(std::move(outcome));
}

Status RenderSlot::cli_write(std::uint64_t view_id, std::vector<std::uint8_t> bytes,
                             std::optional<std::string> filename) {
  std::lock_guard lock(mutex_);
  if (broken_) return err("render slot unavailable");
  if (!owns(view_id)) return err("no render job is active");
  // Without an output path the bytes are kept for cli_done; a second write replaces the first.
  if (!job_->output) {
    job_->bytes = std::move(bytes);
    job_->filename = std::move(filename);
    return {};
  }
  try {
    // A write_file error returns with the slot still usable; only an exception marks it broken,
    // for good.
    if (auto s = cli::write_file(*job_->output, bytes); !s) return s;
    job_->written = std::make_pair(*job_->output, static_cast<std::uint64_t>(bytes.size()));
    return {};
  } catch (...) {
    broken_ = true;
    return err("render slot unavailable");
  }
}

void RenderSlot::cli_done(std::uint64_t view_id) {
  Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    if (broken_ || !owns(view_id)) return;
    // Both fields are emptied, and a file write takes precedence over kept bytes.
    auto written = std::exchange(job_->written, std::nullopt);
    auto bytes = std::exchange(job_->bytes, std::nullopt);
    if (written) {
      outcome.value = Outcome::Written{std::move(written->first), written->second};
    } else if (bytes) {
      outcome.value = Outcome::Bytes{std::move(*bytes), std::exchange(job_->filename, std::nullopt)};
    } else {
      outcome.value = Outcome::Failed{"the render finished without producing any bytes"};
    }
  }
  // The lock is taken again, and ownership and finished are checked again, before the single send.
  std::lock_guard lock(mutex_);
  if (broken_ || !owns(view_id) || job_->finished) return;
  job_->finished = true;
  job_->sender->send(std::move(outcome));
}

void RenderSlot::cli_fail(std::uint64_t view_id, std::string message) {
  std::lock_guard lock(mutex_);
  if (broken_ || !owns(view_id) || job_->finished) return;
  job_->finished = true;
  job_->sender->send(Outcome{Outcome::Failed{std::move(message)}});
}

bool RenderSlot::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

void RenderSlot::mark_broken_for_test() {
  std::lock_guard lock(mutex_);
  broken_ = true;
}

}  // namespace tovik::render_server
