#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "cli/mode.hpp"
#include "platform/core/text.hpp"

namespace tovik::cli {

namespace {
constexpr std::string_view kExportRootNeedsDir = "`--export-root` needs a directory";
constexpr std::string_view kRunNeedsTool = "`run` needs a tool id, e.g. `run qr-code --url=…`";

// Matched exactly and case-sensitively by a linear search; the size 38 must equal the number of
// entries.
constexpr std::array<std::string_view, 38> kCompanionVerbs = {
    "mix",      "ocr",     "tui",     "list",      "diff",      "pack",       "look",       "start",
    "files",    "batch",   "smoke",   "speak",     "matte",     "depth",      "icons",      "trace",
    "system",   "schema",  "assets",  "models",    "reword",    "sample",     "compile",    "inspect",
    "measure",  "package", "prepare", "upscale",   "rebrand",   "describe",   "optimize",   "validate",
    "learning", "preflight", "detect-ai", "completion", "transcribe", "install-browser"};

Mode usage(std::string_view message) { return Mode{Mode::Usage{std::string(message)}}; }

// A following argument is a flag's value when it is empty, does not begin with "-", or is exactly
// "-" (so that `-o -` selects standard output, as the help text promises).
bool is_value(const std::string& next) { return next.empty() || next[0] != '-' || next == "-"; }

// first_flag is where the flags begin: 2 after `run <spec>`, or 1 after a bare spec.
Mode tool_job(const std::string& spec, const std::vector<std::string>& args, std::size_t first_flag) {
  ToolSpec parsed = parse_spec(spec);
  if (parsed.tool_id.empty()) return usage("could not read a tool id from \"" + spec + "\"");
  Params params;
  std::string_view link = parsed.query;
  // Splits the query on "&" and skips empty pieces, so "a=1&&b" gives a=1 and b=. Query values are
  // kept as given, without percent-encoding them again.
  while (!link.empty()) {
    const auto amp = link.find('&');
    const std::string_view piece = link.substr(0, amp);
    link = amp == std::string_view::npos ? std::string_view{} : link.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      set_param(params, piece, "");
    } else {
      set_param(params, piece.substr(0, eq), piece.substr(eq + 1));
    }
  }
  std::optional<std::string> output, format;
  for (std::size_t i = first_flag; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Words after the spec that neither start with "-" nor were taken as a value are ignored.
    if (arg.empty() || arg[0] != '-') continue;
    std::string_view name = arg;
    // Strips every leading dash, so both "-o" and "--o" give the key "o".
    name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
    std::string key, value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      key = name.substr(0, eq);
      value = name.substr(eq + 1);
    } else {
      key = name;
      // Worked example: `--size 200` takes "200", `--flag --other` gives flag=1, and `-o -` takes
      // "-".
      if (i + 1 < args.size() && is_value(args[i + 1])) {
        value = args[++i];
      } else {
        value = "1";
      }
    }
    if (key == "output" || key == "o") {
      output = std::move(value);
    } else if (key == "format" || key == "f" || key == "export" || key == "e") {
      format = std::move(value);
    } else {
      // Flag values are percent-encoded here, unlike the values taken from the query.
      set_param(params, key, pct(value));
    }
  }
  // Applied after the loop, so these replace any "format" or "export" from the query or flags. The
  // replacement happens in place: a query of "export=0&a=1" ends as "export=1&a=1".
  if (format) set_param(params, "format", pct(*format));
  set_param(params, "export", "1");
  CliJob job;
  job.tool_id = std::move(parsed.tool_id);
  job.query = join_params(params);
  // Standard output is used only when the output value is exactly "-".
  job.stdout = output && *output == "-";
  job.output = std::move(output);
  return Mode{Mode::Cli{std::move(job)}};
}
}  // namespace

bool is_companion_verb(std::string_view word) {
  return std::find(kCompanionVerbs.begin(), kCompanionVerbs.end(), word) != kCompanionVerbs.end();
}

Mode classify(const std::vector<std::string>& args) {
  if (args.empty()) return Mode{Mode::Gui{}};
  const std::string& first = args[0];
  if (first == "-h" || first == "help" || first == "--help") return Mode{Mode::Help{}};
  if (first == "-V" || first == "--version") return Mode{Mode::Version{}};
  if (first == "--render-server") return Mode{Mode::RenderServer{}};
  if (first == "--search-provider") return Mode{Mode::SearchProvider{}};
  if (first == "--export-root") {
    // The directory must be the next argument, and it may be neither empty nor start with a dash.
    if (args.size() < 2 || args[1].empty() || args[1][0] == '-') return usage(kExportRootNeedsDir);
    return Mode{Mode::ExportRoot{args[1]}};
  }
  if (first.starts_with("--export-root=")) {
    // Everything after the first "=" is the directory, including any further "=" signs.
    std::string dir = first.substr(first.find('=') + 1);
    if (dir.empty()) return usage(kExportRootNeedsDir);
    return Mode{Mode::ExportRoot{std::move(dir)}};
  }
  if (is_companion_verb(first)) return Mode{Mode::Sidecar{args}};
  if (first == "run") {
    // An empty tool argument passes this check; tool_job then reports that no tool id could be
    // read.
    if (args.size() < 2 || (!args[1].empty() && args[1][0] == '-')) return usage(kRunNeedsTool);
    return tool_job(args[1], args, 2);
  }
  if (first[0] == '-' || first.starts_with("tovik://")) return Mode{Mode::Gui{}};
  struct stat st;
  // Any path that exists, whether a file or a directory, opens the GUI; stat follows symlinks.
  if (::stat(first.c_str(), &st) == 0) return Mode{Mode::Gui{}};
  return tool_job(first, args, 1);
}

ToolSpec parse_spec(std::string_view spec) {
  std::string_view rest = spec;
  if (const auto at = spec.find("/tool/"); at != std::string_view::npos) {
    rest = spec.substr(at + 6);
  } else if (const auto t = spec.find("/t/"); t != std::string_view::npos) {
    rest = spec.substr(t + 3);
  }
  std::string_view id = rest, query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    id = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  const auto begin = id.find_first_not_of('/');
  // An id made only of slashes, or an empty one, comes back empty, and the caller turns that into
  // a usage error.
  if (begin == std::string_view::npos) return {"", std::string(query)};
  id = id.substr(begin, id.find_last_not_of('/') - begin + 1);
  return {std::string(id), std::string(query)};
}

// A repeated key overwrites its value at the first position; new keys are appended, so the
// first-insertion order is kept.
void set_param(Params& params, std::string_view key, std::string_view value) {
  for (auto& [k, v] : params) {
    if (k == key) {
      v = value;
      return;
    }
  }
  params.emplace_back(std::string(key), std::string(value));
}

// Nothing is encoded here: keys and values must already be in the form they will be sent in.
std::string join_params(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string pct(std::string_view text) { return text::percent_encode(text); }

}  // namespace tovik::cli
