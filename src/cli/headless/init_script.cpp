/*
 * Builds the script text placed into a headless tool window: js_string quotes values as script
 * literals, and build_init_script splices the job's tool id, query, output target and the bridge's
 * invoke expression into a fixed run of statements that set the job flag, the route, error
 * forwarding and the catalogue check.
 */
#include "cli/headless/init_script.hpp"

#include <cstdio>

#include "platform/core/text.hpp"

namespace tovik::cli {

std::string js_string(std::string_view value) {
  std::string out = "\"";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

std::string build_init_script(const InitScriptJob& job, std::string_view invoke) {
  const std::string id = js_string(job.tool_id);
  const std::string route = "#/tool/" + text::percent_encode(job.tool_id) + "?" + std::string(job.query);
  std::string s;
  s += "window.__TOVIK_CLI__ = {\"output\":" + (job.output ? js_string(*job.output) : std::string("null")) +
       ",\"stdout\":" + (job.to_stdout ? "true" : "false") + "};\n";
  // The route is only set when the page has no hash yet, so a hash already present wins; an error
  // from setting it is swallowed.
  s += "try{ if(!location.hash){ location.hash = " + js_string(route) + "; } }catch(e){}\n";
  s += "function __li(c,a){try{return " + std::string(invoke) + "(c,a);}catch(e){return null;}}\n";
  s += "(function(){var oe=console.error;console.error=function(){__li('cli_log',{level:'error',msg:Array.prototype."
       "map.call(arguments,String).join(' ')});return oe.apply(console,arguments);};})();\n";
  s += "addEventListener('unhandledrejection',function(e){var r=e&&e.reason;__li('cli_log',{level:'error',msg:'"
       "unhandledrejection: '+((r&&r.message)||String(r))});});\n";
  s += "addEventListener('error',function(e){__li('cli_log',{level:'error',msg:'error: '+((e&&e.message)||String(e&&"
       "e.error||''))});});\n";
  // A failed fetch or unparsable JSON is ignored, but a loaded index without a tools list counts
  // as empty, and the id is then reported unknown.
  s += "fetch('/catalog/tools/index.json').then(function(r){return r.json();}).then(function(j){var ids=((j&&j."
       "tools)||[]).map(function(t){return t.id;});if(ids.indexOf(" +
       id + ")<0){__li('cli_fail',{message:'unknown tool \"'+" + id +
       "+'\". Run `--help`, or `bin/tovik-cli list` in the repo to list tools.'});}}).catch(function(){});\n";
  return s;
}

}  // namespace tovik::cli
