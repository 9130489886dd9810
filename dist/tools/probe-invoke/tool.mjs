// Test probe: invokes one native command (`cmd`, with the JSON arguments `args`) and exports how
// it answered: {"ok": result} or {"err": message}.
export const formats = ["json"];
export async function render(params, format, ctx) {
  const args = JSON.parse(params.get("args") || "{}");
  try {
    return JSON.stringify({ ok: await ctx.invoke(params.get("cmd"), args) }) + "\n";
  } catch (e) {
    return JSON.stringify({ err: typeof e === "string" ? e : String(e && e.message) }) + "\n";
  }
}
