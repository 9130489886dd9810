// Test probe: ends the job with cli_done without writing anything.
export const formats = ["txt"];
export async function render(params, format, ctx) {
  await ctx.invoke("cli_done", {});
  return undefined;
}
