// Test probe: never finishes (for watchdogs and time limits).
export const formats = ["txt"];
export function render() {
  return new Promise(() => {});
}
