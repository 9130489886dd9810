/*
 * Each connection is read up to the blank line ending its headers, recorded as a Request under a
 * lock, answered from the handler and closed; request bodies are never read. The constructor
 * starts an accept thread, which starts one worker per connection; the destructor sets stop_,
 * wakes the acceptor and joins every thread before closing the listening socket.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 with a system-chosen port, one thread per connection, every
// response closing its connection. Enough to serve a few test pages to a real browser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovik::test_support {

struct Request {
  std::string path;
  std::string cookie;  // the Cookie header, empty when none
};

struct Response {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::string> headers;  // extra "Name: value" lines
};

class LocalServer {
 public:
  explicit LocalServer(std::function<Response(const Request&)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0 from the zero-initialised address, so the system picks a free port, which
    // getsockname then reads back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once fd_ and port_ are set.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LocalServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      // A 200 ms wait lets an idle connection notice stop_ instead of blocking in recv.
      if (::poll(&p, 1, 200) <= 0) {
        if (stop_) break;
        continue;
      }
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (in.find("\r\n\r\n") != std::string::npos) {
      Request req;
      // The request target lies between the first two spaces of a line such as "GET /path
      // HTTP/1.1".
      const auto sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
      req.path = in.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string lower = in;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The lowercase copy has the same length as the original, so an offset found in it indexes
      // the original; 10 is the length of "\r\ncookie: ", so "\r\nCookie: sid=ok\r\n" yields
      // "sid=ok".
      if (auto k = lower.find("\r\ncookie: "); k != std::string::npos)
        req.cookie = in.substr(k + 10, in.find("\r\n", k + 2) - k - 10);
      {
        // Recorded before the handler runs, so requests() includes a request by the time its
        // response is sent.
        std::lock_guard lock(mutex_);
        seen_.push_back(req);
      }
      const Response r = handler_(req);
      // The reason phrase is always "X"; Connection: close matches the socket being closed after
      // this single response.
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type +
                        "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n";
      for (const auto& h : r.headers) out += h + "\r\n";
      out += "\r\n" + r.body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  std::function<Response(const Request&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Guards workers_ and seen_, which the acceptor and worker threads touch concurrently.
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<Request> seen_;
};

}  // namespace tovik::test_support
