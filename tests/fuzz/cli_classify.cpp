// The command-line classifier over any argument list (the pieces of the input between NUL bytes),
// as a terminal, a script or the render server hands it over.
#include <algorithm>

#include "cli/mode.hpp"
#include "fuzz/support.hpp"

using namespace tovik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = size == 0 ? std::vector<std::string>{} : fuzz::split(fuzz::as_text(data, size), '\0');
  const cli::Mode mode = cli::classify(args);
  if (const auto* cli = mode.get_if<cli::Mode::Cli>()) {
    const cli::CliJob& job = cli->job;
    FUZZ_CHECK(!job.tool_id.empty());
    FUZZ_CHECK(job.stdout == (job.output && *job.output == "-"));
    // The job always asks for the export (keys are not encoded, so a key may hold "&" itself).
    const auto pairs = fuzz::split(job.query, '&');
    FUZZ_CHECK(std::count(pairs.begin(), pairs.end(), "export=1") >= 1);
  } else if (const auto* usage = mode.get_if<cli::Mode::Usage>()) {
    FUZZ_CHECK(!usage->message.empty());
  } else if (const auto* sidecar = mode.get_if<cli::Mode::Sidecar>()) {
    FUZZ_CHECK(sidecar->args == args && cli::is_companion_verb(args.front()));
  } else if (const auto* root = mode.get_if<cli::Mode::ExportRoot>()) {
    FUZZ_CHECK(!root->dir.empty());
  }
  if (!args.empty()) {
    const auto spec = cli::parse_spec(args.front());
    FUZZ_CHECK(spec.tool_id.empty() || (spec.tool_id.front() != '/' && spec.tool_id.back() != '/'));
  }
  return 0;
}
