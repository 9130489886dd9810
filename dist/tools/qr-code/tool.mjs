// QR code tool: `url` (or `text`), `ecc` L/M/Q/H, `scale` pixels per module, `margin` modules.
import { encode, toPng, toSvg } from "./qr.mjs";

export const formats = ["png", "svg"];
export const mime = { png: "image/png", svg: "image/svg+xml" };

const intParam = (params, key, fallback, lo, hi) => {
  const v = Number.parseInt(params.get(key) ?? "", 10);
  return Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : fallback;
};

export function render(params, format) {
  const content = params.get("url") ?? params.get("text");
  if (!content) throw new Error("qr-code needs --url=<address> or --text=<text>");
  const ecc = (params.get("ecc") || "M").toUpperCase();
  const qr = encode(new TextEncoder().encode(content), ecc);
  const margin = intParam(params, "margin", 4, 0, 20);
  if (format === "svg") return toSvg(qr, margin);
  return toPng(qr, intParam(params, "scale", 8, 1, 40), margin);
}
