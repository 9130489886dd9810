#pragma once
// The command line's run modes and the headless tool job. `classify` turns the arguments after the
// program name into exactly one mode; it is also how the render server turns a request into a job.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovik::cli {

// One headless tool job.
struct CliJob {
  std::string tool_id;                // never empty
  std::string query;                  // "k=v&k=v", values already percent-encoded; always holds export=1
  std::optional<std::string> output;  // the last output flag's value, unencoded
  bool stdout = false;                // true exactly when output is "-"

  bool operator==(const CliJob&) const = default;
};

struct Mode {
  struct Gui {};
  struct SearchProvider {};
  struct RenderServer {};
  struct Help {};
  struct Version {};
  struct Usage {
    std::string message;
  };
  struct Sidecar {
    std::vector<std::string> args;  // the whole argument list, companion verb first
  };
  struct ExportRoot {
    std::string dir;
  };
  struct Cli {
    CliJob job;
  };

  std::variant<Gui, SearchProvider, RenderServer, Help, Version, Usage, Sidecar, ExportRoot, Cli> value;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <class T>
  T* get_if() { return std::get_if<T>(&value); }
};

// Never fails: argument problems come back as Mode::Usage. The only side effect is one metadata
// query on the first argument as a path (never for "run …").
Mode classify(const std::vector<std::string>& args);

// Ordered (key, value) pairs with unique keys; a pair keeps the position its key first took.
using Params = std::vector<std::pair<std::string, std::string>>;
void set_param(Params& params, std::string_view key, std::string_view value);
// Joins the pairs as "k=v" with "&".
std::string join_params(const Params& params);

// A bare tool id or a pasted tool link (".../tool/<id>?a=b" or ".../t/<id>?a=b").
struct ToolSpec {
  std::string tool_id;  // may be empty
  std::string query;    // the link's raw query, undecoded
};
ToolSpec parse_spec(std::string_view spec);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (upper-case hex).
std::string pct(std::string_view text);

// The 38 verbs forwarded whole to the companion program.
bool is_companion_verb(std::string_view word);

}  // namespace tovik::cli
