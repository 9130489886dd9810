// The URL parser: a differential test against Node's URL over the corpus in tests/fixtures/url, plus
// a table of the cases the rest of the program relies on.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/core/process.hpp"
#include "platform/url/url.hpp"

namespace {

using nlohmann::json;
using tovik::url::parse;

// Turns a parse result into the JSON compared field by field with each line Node prints; a failed
// parse becomes null so failures compare too, and a missing port becomes "".
json getters(const std::optional<tovik::url::Url>& u) {
  if (!u) return nullptr;
  json out;
  out["href"] = u->href();
  out["origin"] = u->origin();
  out["protocol"] = u->protocol();
  out["username"] = u->username();
  out["password"] = u->password();
  out["host"] = u->host();
  out["hostname"] = u->hostname();
  out["port"] = u->port() ? std::to_string(*u->port()) : "";
  out["pathname"] = u->pathname();
  out["search"] = u->search();
  out["hash"] = u->hash();
  return out;
}

// A corpus row is [input, base], with null when there is no base.
std::optional<tovik::url::Url> parse_row(const json& row) {
  const auto input = row[0].get<std::string>();
  if (row[1].is_null()) return parse(input);
  return parse(input, row[1].get<std::string>());
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Blank lines are skipped, so a trailing newline adds no row.
std::vector<json> read_jsonl(const std::string& path) {
  std::vector<json> rows;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) rows.push_back(json::parse(line));
  return rows;
}

TEST(UrlDifferential, MatchesNodeOverTheCorpus) {
  const std::string dir = std::string(TOVIK_SOURCE_DIR) + "/tests/fixtures/url/";
  const auto corpus = read_jsonl(dir + "corpus.jsonl");
  // Guards against a truncated or missing corpus passing with little checked.
  ASSERT_GE(corpus.size(), 2000u);

  // Where Node 20 departs from the standard, the standard's answer is recorded and checked instead.
  std::map<std::string, json> deviations;
  // Keyed by the dump of [input, base], the same text as row.dump() for a two-element row; only
  // the expected href, or null for a failure, is recorded.
  for (const auto& d : read_jsonl(dir + "node_deviations.jsonl")) deviations[json::array({d[0], d[1]}).dump()] = d[2];

  tovik::process::Options opt;
  opt.argv = {"node", std::string(TOVIK_SOURCE_DIR) + "/tests/unit/url/node_url.js"};
  opt.in = opt.out = tovik::process::Stdio::Pipe;
  // The whole corpus goes to Node on stdin, which answers with one JSON line per row in the same
  // order, within 120 seconds.
  auto run = tovik::process::run(opt, std::chrono::seconds(120), read_file(dir + "corpus.jsonl"));
  // A machine without Node skips the test instead of failing it.
  if (!run) GTEST_SKIP() << "node is not available: " << run.error();
  ASSERT_TRUE(run->status.success()) << run->err;
  std::istringstream node_out(run->out);

  std::size_t differences = 0, checked = 0;
  std::string line;
  for (const auto& row : corpus) {
    // One Node line is read for every row, deviations included, so the two streams stay aligned.
    ASSERT_TRUE(std::getline(node_out, line));
    const json ours = getters(parse_row(row));
    const auto dev = deviations.find(row.dump());
    if (dev != deviations.end()) {
      EXPECT_EQ(ours.is_null() ? json(nullptr) : ours["href"], dev->second) << row.dump();
      continue;
    }
    ++checked;
    const json theirs = json::parse(line);
    if (ours != theirs) {
      ++differences;
      ADD_FAILURE() << "input " << row.dump() << "\n ours: " << ours.dump() << "\n node: " << theirs.dump();
      // Stops after 21 differences to keep the failure output readable.
      if (differences > 20) break;
    }
  }
  EXPECT_EQ(differences, 0u);
  // checked excludes deviation rows, so at least 2000 rows are compared with Node directly.
  EXPECT_GE(checked, 2000u);
}

struct Case {
  const char* input;
  // href is the expected serialisation, or null when the parse must fail.
  const char* base;  // nullptr: none
  const char* href;  // nullptr: failure
};

TEST(Url, ParsesTheClassesTheProgramRelies) {
  const Case cases[] = {
      {"HTTPS://Example.COM:443/a/../b?x#y", nullptr, "https://example.com/b?x#y"},
      {"https://2130706433/", nullptr, "https://127.0.0.1/"},
      {"https://0x7f000001/", nullptr, "https://127.0.0.1/"},
      {"https://0177.0.0.1/", nullptr, "https://127.0.0.1/"},
      {"https://127.1/", nullptr, "https://127.0.0.1/"},
      {"https://256.0.0.1/", nullptr, nullptr},
      {"https://[0:0:0:0:0:ffff:a00:1]/", nullptr, "https://[::ffff:a00:1]/"},
      {"https://[1:0:0:2::3]:08080/", nullptr, "https://[1:0:0:2::3]:8080/"},
      {"https://b\xc3\xbc" "cher.de/", nullptr, "https://xn--bcher-kva.de/"},
      {"https://stra\xc3\x9f" "e.de/", nullptr, "https://xn--strae-oqa.de/"},
      {"ht\ttps://ex\nample.com/", nullptr, "https://example.com/"},
      {"https:\\\\example.com\\a\\b", nullptr, "https://example.com/a/b"},
      {"https://u:p@h/", nullptr, "https://u:p@h/"},
      {"https://h/%2e%2E/x", nullptr, "https://h/x"},
      {"https://h:65536/", nullptr, nullptr},
      {"https://exa mple.com/", nullptr, nullptr},
      {"https://", nullptr, nullptr},
      {"../c?d", "https://h/a/b", "https://h/c?d"},
      {"//other/x", "https://h/a", "https://other/x"},
      {"mailto:a@b", nullptr, "mailto:a@b"},
      {"no-scheme", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto u = c.base ? parse(c.input, c.base) : parse(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(u.has_value()) << c.input;
    } else {
      ASSERT_TRUE(u.has_value()) << c.input;
      EXPECT_EQ(u->href(), c.href) << c.input;
    }
  }
}

TEST(Url, ComponentAccessors) {
  const auto u = parse("https://user:pw@[::1]:8443/p/q?a=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  // An IPv6 hostname keeps its brackets.
  EXPECT_EQ(u->hostname(), "[::1]");
  EXPECT_EQ(u->host_kind(), tovik::url::HostKind::IPv6);
  EXPECT_EQ(u->port_or_default(), 8443);
  EXPECT_TRUE(u->has_credentials());
  EXPECT_EQ(u->query(), "a=1");
  EXPECT_EQ(u->fragment(), "frag");
  EXPECT_EQ(u->origin(), "https://[::1]:8443");

  // An empty username with a password still counts as credentials.
  const auto v = parse("https://:pw@h/");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->has_password());
  EXPECT_TRUE(v->has_credentials());
  // A bare "?" gives a query that is present but empty, while search stays "".
  const auto w = parse("http://h?");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->has_query());
  EXPECT_EQ(w->search(), "");
  EXPECT_EQ(w->port_or_default(), 80);
  EXPECT_FALSE(parse("https://h/")->has_credentials());
}

}  // namespace
