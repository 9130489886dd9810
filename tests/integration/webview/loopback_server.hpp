/*
 * Runs a one-thread HTTP server on the loopback address that answers each connection with a single
 * canned response and then closes it. The constructor binds to port 0 so the kernel picks a free
 * port, reads that port back for url(), and starts the accept loop. set() and redirect() fill two
 * maps under the mutex, and serve() reads them once per request, so routes can be added while the
 * server runs. The destructor shuts the listening socket down so the blocked accept fails and the
 * thread can be joined.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 with a system-chosen port: GET path → fixed body; counts
// requests so a test can tell that nothing was fetched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class LoopbackServer {
 public:
  // The zeroed address leaves sin_port at 0, so bind takes any free port, and getsockname must
  // come after bind to learn which one was chosen.
  LoopbackServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down before closing it makes the accept blocked in serve() fail,
  // so the loop returns and join() can finish.
  ~LoopbackServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  void set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }
  // GET path → 302 to `location`.
  void redirect(const std::string& path, std::string location) {
    std::lock_guard lock(mu_);
    redirects_[path] = std::move(location);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Counts accepted connections, raised before anything is read, so a connection that sends
  // nothing still counts.
  int requests() const { return requests_; }

 private:
  void serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++requests_;
      std::string req;
      char buf[4096];
      // Reads only up to the blank line that ends the headers; a request body is never read.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string path;
      auto sp = req.find(' ');
      // The path is the text between the first two spaces, so "GET /bin HTTP/1.1" gives "/bin"; a
      // request with no space leaves it empty, which falls to 404.
      if (sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::string status = "200 OK", body, extra;
      {
        std::lock_guard lock(mu_);
        auto it = bodies_.find(path);
        // A redirect wins over a body set for the same path; an unknown path gets 404 with an
        // empty body.
        if (auto r = redirects_.find(path); r != redirects_.end()) {
          status = "302 Found";
          extra = "Location: " + r->second + "\r\n";
        } else if (it == bodies_.end()) {
          status = "404 Not Found";
        } else {
          body = it->second;
        }
      }
      // Content-Length and Connection: close tell the client where the response ends, since the
      // socket is closed right after.
      std::string resp = "HTTP/1.1 " + status + "\r\n" + extra + "Content-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
      std::size_t off = 0;
      // write may send only part of the response, so it loops on the offset until everything is
      // sent or the write fails.
      while (off < resp.size()) {
        ssize_t n = write(c, resp.data() + off, resp.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      close(c);
    }
  }
  int fd_;
  int port_ = 0;
  // Atomic because the test thread reads it while the server thread raises it.
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::string> redirects_;
  std::thread thread_;
};
