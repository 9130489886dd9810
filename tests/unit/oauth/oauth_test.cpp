// The OAuth loopback sign-in over real sockets on 127.0.0.1, with a fake xdg-open on PATH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "fixtures/http/test_server.hpp"
#include "oauth/commands.hpp"
#include "oauth/oauth.hpp"

namespace {

using namespace tovik::oauth;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns -1 when the connection is refused, so tests can show that no listener remains on a
  // port.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and returns everything the listener answers before closing.
std::string talk(std::uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  // This marker differs from the "" that a dropped request yields, so a failed connection cannot
  // pass for one.
  if (fd < 0) return "<no connection>";
  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test process.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // Reads until the peer closes, recv fails, or 5 seconds pass with no data, so a listener that
  // never answers still ends the call.
  while (poll(&p, 1, 5000) > 0) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// A listening socket that holds a port for the test.
struct HeldPort {
  // The member initializer runs before the constructor body, so the socket exists when bind is
  // called.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  HeldPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port asks the kernel for any free port, and getsockname then reads back which one
    // it chose.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closing the socket releases the port at the end of the test.
  ~HeldPort() { close(fd); }
};

std::uint16_t free_port() {
  // The port is bound only while `h` lives. The number it returns is free at that moment, but
  // nothing holds it afterwards.
  HeldPort h;
  return h.port;
}

TEST(OauthReply, ExactBytes) {
  const auto ok = reply(true);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 238\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(ok.substr(0, head.size()), head);
  const auto body = ok.substr(head.size());
  // The body length must agree with the Content-Length header of 238 bytes.
  EXPECT_EQ(body.size(), 238u);
  EXPECT_EQ(body.rfind("<!doctype html><meta charset=\"utf-8\"><title>Tovik</title>", 0), 0u);
  EXPECT_NE(body.find("<p>\xe2\x9c\x85 Signed in \xe2\x80\x94 you can close this tab and return to Tovik.</p>"), std::string::npos);
  // The failure reply is a 404 with an empty body.
  EXPECT_EQ(reply(false),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(OauthListen, PortsAndTheTable) {
  OauthListeners state;
  // Both a missing list and an empty list mean any port, which the nonzero result and a successful
  // connect confirm.
  const std::vector<std::optional<std::vector<std::uint16_t>>> no_list = {std::nullopt, std::vector<std::uint16_t>{}};
  for (const auto& ports : no_list) {
    auto port = oauth_listen(ports, state);
    ASSERT_TRUE(port) << port.error();
    EXPECT_NE(*port, 0);
    const int c = connect_to(*port);
    EXPECT_GE(c, 0);
    close(c);
  }

  HeldPort taken;
  const auto free = free_port();
  // Ports are tried in the order given: the held one is skipped and the free one is taken.
  auto second = oauth_listen(std::vector<std::uint16_t>{taken.port, free}, state);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, free);

  // The next listen closes the previous listener, even when it fails itself.
  HeldPort also_taken;
  auto none = oauth_listen(std::vector<std::uint16_t>{taken.port, also_taken.port, taken.port}, state);
  // The error lists every port tried, in order and with duplicates.
  EXPECT_EQ(none.error(), "ports " + std::to_string(taken.port) + ", " + std::to_string(also_taken.port) + ", " +
                              std::to_string(taken.port) + " are all in use");
  // The failed listen has still closed the listener on `free`, so the table is empty and
  // connecting is refused.
  EXPECT_TRUE(state.listeners.empty());
  EXPECT_LT(connect_to(free), 0);
  EXPECT_EQ(oauth_wait(free, 1000, state).error(), "no listener on that port (oauth_listen first)");

  // Setting the flag directly makes both calls refuse before they touch the table.
  state.poisoned = true;
  EXPECT_EQ(oauth_listen(std::nullopt, state).error(), "listener table poisoned");
  EXPECT_EQ(oauth_wait(free, 1000, state).error(), "listener table poisoned");
}

TEST(OauthWait, IconRequestThenTheRedirect) {
  OauthListeners state;
  const auto port = *oauth_listen(std::nullopt, state);
  // The wait runs on another thread with a 10-second limit, while this thread acts as the browser.
  auto wait = std::async(std::launch::async, [&] { return oauth_wait(port, 10000, state); });
  // The icon request gets the 404 reply and does not end the wait.
  EXPECT_EQ(talk(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"), reply(false));
  EXPECT_EQ(talk(port, "GET /cb?code=a%20b+c&state=x?y HTTP/1.1\r\nHost: x\r\n\r\n"), reply(true));
  auto query = wait.get();
  ASSERT_TRUE(query) << query.error();
  // The query comes back raw, with percent and plus encoding untouched, and covers everything
  // after the first '?' including a later '?'.
  EXPECT_EQ(*query, "code=a%20b+c&state=x?y");
  // After the wait, the port has been removed from the table.
  EXPECT_EQ(oauth_wait(port, 1000, state).error(), "no listener on that port (oauth_listen first)");
  EXPECT_LT(connect_to(port), 0);  // the listener is closed once the wait is over
}

TEST(OauthWait, MisbehavingClientsNeverEndTheWait) {
  OauthListeners state;
  const auto port = *oauth_listen(std::nullopt, state);
  auto wait = std::async(std::launch::async, [&] { return oauth_wait(port, 20000, state); });
  // Each misbehaving client is dropped without an answer, and the wait keeps listening for the
  // next connection.
  EXPECT_EQ(talk(port, std::string(9000, 'A')), "");          // no line feed within 8 KiB
  EXPECT_EQ(talk(port, "GET /cb?\xff HTTP/1.1\r\n"), "");     // not UTF-8
  EXPECT_EQ(talk(port, "GET\r\n"), "");                       // no target
  const auto start = Clock::now();
  EXPECT_EQ(talk(port, ""), "");                              // silent: dropped after 2 seconds
  // The bound of 1900 ms leaves slack for timer granularity around the 2-second drop.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
  // An empty query still ends the wait and returns "".
  EXPECT_EQ(talk(port, "GET /cb? HTTP/1.1\r\n"), reply(true));
  auto query = wait.get();
  ASSERT_TRUE(query) << query.error();
  EXPECT_EQ(*query, "");
}

TEST(OauthWait, TimeLimitHoldsAgainstATricklingClient) {
  OauthListeners state;
  auto port = *oauth_listen(std::nullopt, state);
  auto start = Clock::now();
  // The measured bounds below expect a zero limit to wait at least a second, but under 2.5
  // seconds.
  EXPECT_EQ(oauth_wait(port, 0, state).error(), "sign-in timed out");
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  port = *oauth_listen(std::nullopt, state);
  start = Clock::now();
  auto wait = std::async(std::launch::async, [&] { return oauth_wait(port, 1500, state); });
  // Sends one byte every 400 ms, up to 3.2 seconds, never completing a line. A per-byte timeout
  // would keep the wait alive, so ending under 2.5 seconds shows the 1.5-second limit holds
  // overall.
  const int fd = connect_to(port);
  for (int i = 0; i < 8 && wait.wait_for(std::chrono::milliseconds(400)) != std::future_status::ready; ++i)
    send(fd, "G", 1, MSG_NOSIGNAL);
  EXPECT_EQ(wait.get().error(), "sign-in timed out");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  close(fd);
}

TEST(OauthOpen, ChecksThenHandsTheNormalisedAddressToXdgOpen) {
  const auto dir = tovik::test_support::fresh_dir("xdg");
  const auto log = dir / "args";
  {
    std::ofstream script(dir / "xdg-open");
    // The script writes its argument count and arguments to a temporary file, then renames it into
    // place, so the test never reads a half-written log.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << log.string() << ".tmp && mv " << log.string() << ".tmp "
           << log.string() << "\n";
  }
  // owner_all includes the execute bit, so the script can be run.
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Prepending the directory makes this xdg-open shadow any system one.
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  EXPECT_EQ(oauth_open("not a url").error(), "invalid authorization URL");
  EXPECT_EQ(oauth_open("http://example.com/auth").error(), "authorization URL must be https");
  EXPECT_EQ(oauth_open("https://user@example.com/").error(), "authorization URL must not contain credentials");
  EXPECT_EQ(oauth_open("https://:pw@example.com/").error(), "authorization URL must not contain credentials");
  // None of the rejected URLs reached xdg-open.
  EXPECT_FALSE(std::filesystem::exists(log));
  // Scheme and host are lowercased, the empty path becomes "/", and the space is percent-encoded.
  ASSERT_TRUE(oauth_open("HTTPS://Auth.Example.COM?client_id=a b&x=1"));
  // Polls for up to 2 seconds (100 × 20 ms), since the launched script may finish after oauth_open
  // returns.
  for (int i = 0; i < 100 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(log);
  std::string count, arg;
  std::getline(in, count);
  std::getline(in, arg);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, "https://auth.example.com/?client_id=a%20b&x=1");

  // PATH now holds only the emptied directory, so xdg-open cannot be found.
  setenv("PATH", dir.string().c_str(), 1);
  std::filesystem::remove(dir / "xdg-open");
  const auto missing = oauth_open("https://example.com/");
  // PATH is restored before the asserts, because a failing ASSERT returns early.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("could not open system browser: ", 0), 0u) << missing.error();
}

TEST(OauthCommands, DecodeTheArguments) {
  OauthListeners state;
  // Dispatches a call by command name and returns the JSON dump on success or the error text on
  // failure.
  const auto run = [&](const char* command, json payload) {
    tovik::wire::Call c{command, std::move(payload), {}};
    const std::string name = command;
    auto r = name == "oauth_listen" ? oauth_listen_command(c, state)
             : name == "oauth_wait" ? oauth_wait_command(c, state)
                                    : oauth_open_command(c);
    return r ? r->dump() : r.error();
  };
  // A null `ports` means any port, and the unknown key "other" is ignored.
  const auto port = run("oauth_listen", {{"ports", nullptr}, {"other", 1}});
  EXPECT_EQ(state.listeners.size(), 1u);
  EXPECT_EQ(port, std::to_string(state.listeners.begin()->first));
  // 70000 does not fit a u16, so decoding fails and the error names the argument.
  EXPECT_EQ(run("oauth_listen", {{"ports", {70000}}}),
            "invalid args `ports` for command `oauth_listen`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(run("oauth_wait", {{"port", 70000}, {"timeoutMs", 1000}}),
            "invalid args `port` for command `oauth_wait`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(run("oauth_wait", {{"port", 1}}),
            "invalid args `timeoutMs` for command `oauth_wait`: command oauth_wait missing required key timeoutMs");
  // With valid arguments, the error comes from the table lookup, since port 1 has no listener.
  EXPECT_EQ(run("oauth_wait", {{"port", 1}, {"timeoutMs", 1000}}), "no listener on that port (oauth_listen first)");
  EXPECT_EQ(run("oauth_open", {{"raw", 5}}), "invalid args `raw` for command `oauth_open`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(run("oauth_open", {{"raw", "http://a/"}}), "authorization URL must be https");

  auto wait = std::async(std::launch::async, [&] { return run("oauth_wait", {{"port", std::stoi(port)}, {"timeoutMs", 5000}}); });
  talk(static_cast<std::uint16_t>(std::stoi(port)), "GET /done?ok=1 HTTP/1.1\r\n\r\n");
  // The query is returned as a JSON string, so its dump includes the quotes.
  EXPECT_EQ(wait.get(), "\"ok=1\"");
}

}  // namespace
