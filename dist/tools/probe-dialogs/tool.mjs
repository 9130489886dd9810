// Test probe: calls the page's own alert, confirm and prompt and exports what they gave back.
export const formats = ["json"];
export async function render() {
  const alerted = alert("probe");
  const confirmed = await confirm("probe?");
  const prompted = prompt("probe:", "typed");
  return JSON.stringify({ alerted: alerted ?? null, confirmed, prompted }) + "\n";
}
