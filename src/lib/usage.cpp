/*
 * Holds the help text, which run prints to stdout for -h/--help and also after a usage error. It
 * lists the launch forms, the export options, the two environment timeouts and the commands
 * forwarded to the bundled Node CLI.
 */
#include "lib/usage.hpp"

namespace tovik {

// The view points at a string literal, so it has static storage and never dangles. The header
// states 29 lines, each ending in a line feed, and any edit here must keep that statement true.
const std::string_view kUsageText =
    "Tovik - the desktop app, run as a command line.\n"
    "\n"
    "Usage:\n"
    "  Tovik                                 launch the desktop app (GUI)\n"
    "  Tovik <tool-id> [--flags]             render a tool headlessly and exit\n"
    "  Tovik run <tool-id> [--flags]         the same, spelled out\n"
    "  Tovik <https://tovik.app/#/tool/…>  render a pasted link (later --flags win)\n"
    "\n"
    "Options:\n"
    "  -o, --output <path>   write the export here (`-` for stdout).\n"
    "                        Absent ⇒ <tool-id>.<ext> in the current directory.\n"
    "  -f, --format <fmt>    export format (png, svg, pdf, …). Absent ⇒ the tool's first.\n"
    "      --<key>=<value>   any tool input or reserved URL param (url, width, dpi, c2pa, …).\n"
    "  -h, --help            this help.\n"
    "  -V, --version         version.\n"
    "\n"
    "Examples:\n"
    "  Tovik qr-code --url=https://example.com --output=qr.png\n"
    "  Tovik qr-code --url=https://example.com --format=svg -o -   > qr.svg\n"
    "  Tovik color-palette --format=svg --output=palette.svg\n"
    "\n"
    "Environment:\n"
    "  TOVIK_CLI_TIMEOUT=<seconds>   render watchdog (default 90).\n"
    "  TOVIK_RENDER_IDLE=<seconds>   how long the render endpoint waits with no work\n"
    "                                before it exits (default 900, 0 to stay up).\n"
    "\n"
    "The desktop bundle also carries the full Node CLI. Commands such as `list`,\n"
    "`describe`, `batch`, `preflight`, `validate`, `completion`, and `tui` are\n"
    "forwarded to it with the app's embedded tools and catalog.\n";

}  // namespace tovik
