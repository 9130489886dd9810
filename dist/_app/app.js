// A small stand-in for the web application: a catalogue page and a tool page. Under a headless job
// (window.__TOVIK_CLI__) a tool route renders once, hands the bytes to cli_write and ends the job.
import { headless, invoke } from "./bridge.js";
import { startDesktop } from "./desktop.js";

const view = document.getElementById("view");

function parseRoute(hash) {
  const m = /^#\/tool\/([^?]*)(?:\?(.*))?$/.exec(hash || "");
  if (!m) return null;
  let id;
  try { id = decodeURIComponent(m[1]); } catch { id = m[1]; }
  return { id, params: new URLSearchParams(m[2] || "") };
}

async function loadCatalog() {
  const response = await fetch("/catalog/tools/index.json");
  return response.json();
}

async function loadTool(id) {
  const catalog = await loadCatalog();
  const entry = (catalog.tools || []).find((t) => t.id === id);
  if (!entry) return null;
  const module = await import(`/tools/${encodeURIComponent(id)}/tool.mjs`);
  return { entry, module };
}

function toBytes(out) {
  if (typeof out === "string") return new TextEncoder().encode(out);
  return out instanceof Uint8Array ? out : new Uint8Array(out);
}

async function runHeadless(route) {
  try {
    const tool = await loadTool(route.id);
    if (!tool) return; // the headless script's catalogue check ends the job
    const formats = tool.module.formats;
    const format = route.params.get("format") || formats[0];
    if (!formats.includes(format)) {
      throw new Error(`${route.id} cannot export ${format}; it exports ${formats.join(", ")}`);
    }
    const out = await tool.module.render(route.params, format, { invoke, cli: headless() });
    if (out === undefined) return; // the tool reports by itself
    await invoke("cli_write", { bytes: Array.from(toBytes(out)), filename: `${route.id}.${format}` });
    await invoke("cli_done", {});
  } catch (e) {
    await invoke("cli_fail", { message: String((e && e.message) || e) });
  }
}

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  for (const c of children) node.append(c);
  return node;
}

async function showCatalog() {
  const catalog = await loadCatalog();
  const list = el("ul", { class: "tools" });
  for (const t of catalog.tools.filter((t) => t.listed !== false)) {
    list.append(el("li", {}, el("a", { href: `#/tool/${encodeURIComponent(t.id)}` }, t.name), " — ", t.description));
  }
  view.replaceChildren(el("h2", {}, "Tools"), list);
}

async function showTool(route) {
  const tool = await loadTool(route.id);
  if (!tool) {
    view.replaceChildren(el("p", {}, `Unknown tool “${route.id}”.`), el("a", { href: "#" }, "All tools"));
    return;
  }
  const format = route.params.get("format") || tool.module.formats[0];
  const bytes = toBytes(await tool.module.render(route.params, format, { invoke, cli: null }));
  const url = URL.createObjectURL(new Blob([bytes], { type: tool.module.mime?.[format] || "application/octet-stream" }));
  const preview = /^(png|svg)$/.test(format) ? el("img", { src: url, alt: tool.entry.name }) : el("pre", {}, new TextDecoder().decode(bytes));
  view.replaceChildren(el("h2", {}, tool.entry.name), preview,
    el("p", {}, el("a", { href: url, download: `${route.id}.${format}` }, `Download ${format.toUpperCase()}`)),
    el("a", { href: "#" }, "All tools"));
}

function route() {
  const r = parseRoute(location.hash);
  if (headless()) {
    if (r) runHeadless(r);
    return;
  }
  (r ? showTool(r) : showCatalog()).catch((e) => { view.textContent = String(e); });
}

addEventListener("hashchange", route);
route();
startDesktop();
