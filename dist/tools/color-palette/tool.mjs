// Colour palette tool: `count` swatches (1-12) around a base `hue` (0-359).
export const formats = ["svg", "json"];
export const mime = { svg: "image/svg+xml", json: "application/json" };

function hsl(h, s, l) {
  const a = s * Math.min(l, 1 - l);
  const f = (n) => {
    const k = (n + h / 30) % 12;
    const c = l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    return Math.round(255 * c).toString(16).padStart(2, "0");
  };
  return `#${f(0)}${f(8)}${f(4)}`;
}

export function render(params, format) {
  const count = Math.min(12, Math.max(1, Number.parseInt(params.get("count") ?? "5", 10) || 5));
  const hue = ((Number.parseInt(params.get("hue") ?? "190", 10) || 0) % 360 + 360) % 360;
  const colors = Array.from({ length: count }, (_, i) => hsl((hue + (i * 360) / count) % 360, 0.6, 0.5));
  if (format === "json") return JSON.stringify({ colors }) + "\n";
  const w = 80;
  const rects = colors.map((c, i) => `<rect x="${i * w}" width="${w}" height="${w}" fill="${c}"/>`).join("");
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${count * w}" height="${w}">${rects}</svg>\n`;
}
