// Test probe: the render fails with `message` (the page then reports cli_fail).
export const formats = ["txt"];
export function render(params) {
  throw new Error(params.get("message") || "probe failure requested");
}
