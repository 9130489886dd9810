// Benchmark probe: makes the same bytes as probe-big and builds the same `cli_write` JSON text the
// page and its bridge build for them (Array.from of the bytes, JSON.stringify), but sends none of
// it: it exports how long that took and how long the text is, so a benchmark can tell the page's
// share of a large export from the native side's.
export const formats = ["json"];
export function render(params) {
  const n = Math.max(0, Number.parseInt(params.get("bytes") ?? "1048576", 10) || 0);
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = i % 251;
  const start = performance.now();
  const text = JSON.stringify({ bytes: Array.from(out), filename: "probe-big.bin" });
  const buildMs = performance.now() - start;
  return JSON.stringify({ textLength: text.length, buildMs }) + "\n";
}
