// Test probe: exports `bytes` bytes (default 1 MiB) of a repeating 0..250 pattern.
export const formats = ["bin"];
export function render(params) {
  const n = Math.max(0, Number.parseInt(params.get("bytes") ?? "1048576", 10) || 0);
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = i % 251;
  return out;
}
