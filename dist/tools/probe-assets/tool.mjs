// Test probe: how built-in assets reach the page. Exports, per fetched path, the content-type header
// and the Blob type, and what WebAssembly's streaming compile made of a small module. Shown in the
// main window, it also leaves its report in saved-state/probe-assets.json.
export const formats = ["json"];

const PATHS = ["/catalog/tools/index.json", "/_app/app.js", "/index.html", "/_app/probe.wasm"];

export async function render(params, format, ctx) {
  const report = { fetched: {} };
  for (const path of PATHS) {
    const response = await fetch(path);
    report.fetched[path] = { header: response.headers.get("content-type"), blob: (await response.blob()).type };
  }
  try {
    const module = await WebAssembly.compileStreaming(fetch("/_app/probe.wasm"));
    report.wasm = { answer: (await WebAssembly.instantiate(module)).exports.answer() };
  } catch (e) {
    report.wasm = { error: String((e && e.message) || e) };
  }
  const text = JSON.stringify(report) + "\n";
  if (!ctx.cli) {
    const options = { baseDir: "AppData" };
    await ctx.invoke("plugin:fs|mkdir", { path: "saved-state", options: { ...options, recursive: true } });
    await ctx.invoke("plugin:fs|write_text_file", { path: "saved-state/probe-assets.json", data: text, options });
  }
  return text;
}
