#pragma once
// The script placed into a headless tool window before the page's own scripts run: it tells the
// web application it is a headless job, routes it to the tool, forwards page errors to standard
// error and fails the job early when the tool id is not in the built-in catalogue.
#include <optional>
#include <string>
#include <string_view>

namespace tovik::cli {

// A value as a JSON string that is also a safe script string literal.
std::string js_string(std::string_view value);

struct InitScriptJob {
  std::string_view tool_id;
  std::string_view query;
  std::optional<std::string_view> output;
  bool to_stdout = false;
};

// `invoke` is the page-side expression of the command bridge that returns a promise for (name, args).
std::string build_init_script(const InitScriptJob& job, std::string_view invoke);

}  // namespace tovik::cli
