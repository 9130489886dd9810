// Test probe: logs through console.error (several arguments) and an unhandled rejection, then exports.
export const formats = ["txt"];
export function render() {
  console.error("probe", "log", 42);
  Promise.reject(new Error("probe rejection"));
  return "logged\n";
}
