// Test probe: exports what the page received (parameters in order, the headless global, the route).
export const formats = ["json", "txt"];
export function render(params, format, ctx) {
  const report = { params: [...params.entries()], cli: ctx.cli, hash: location.hash };
  return format === "json" ? JSON.stringify(report) + "\n" : [...params.entries()].map(([k, v]) => `${k}=${v}`).join("\n") + "\n";
}
