// The desktop pieces of the stand-in page (main window only, never in a headless job): the globals
// the menu bar calls (window.__tovikMenu, window.__tovikZoom), the menu description sent with
// set_menu_data, preferences remembered in the page's saved-state folder, and the speaker's
// presentation window opened with window.open("about:blank").
import { headless, invoke } from "./bridge.js";

const PREFS_DIR = "saved-state";
const PREFS_FILE = "saved-state/desktop.json";
const THEMES = ["light", "dark", "brand"];
const LEAD_TOOLS = ["qr-code", "color-palette"];
const fsOptions = { baseDir: "AppData" };

const prefs = { theme: "light", zoom: 1, route: "#/", lastOpened: null };

async function loadPrefs() {
  try {
    const saved = JSON.parse(await invoke("plugin:fs|read_text_file", { path: PREFS_FILE, options: fsOptions }));
    if (THEMES.includes(saved.theme)) prefs.theme = saved.theme;
    if (typeof saved.zoom === "number" && saved.zoom >= 0.5 && saved.zoom <= 3) prefs.zoom = saved.zoom;
    if (typeof saved.route === "string" && saved.route.startsWith("#/")) prefs.route = saved.route;
  } catch {
    // First start, or nothing readable: the defaults stand.
  }
}

let saving = Promise.resolve();
function savePrefs() {
  saving = saving.then(async () => {
    try {
      await invoke("plugin:fs|mkdir", { path: PREFS_DIR, options: { ...fsOptions, recursive: true } });
      await invoke("plugin:fs|write_text_file", { path: PREFS_FILE, data: JSON.stringify(prefs), options: fsOptions });
    } catch {
      // Preferences are a convenience; the page works without them.
    }
  });
  return saving;
}

async function menuDescription() {
  let tools = [];
  let utilities = [];
  try {
    const catalog = await (await fetch("/catalog/tools/index.json")).json();
    const listed = (catalog.tools || []).filter((t) => t.listed !== false);
    tools = LEAD_TOOLS.map((id) => listed.find((t) => t.id === id)).filter(Boolean).map(({ id, name }) => ({ id, name }));
    utilities = listed.filter((t) => t.category === "utility").slice(0, 14).map(({ id, name }) => ({ id, name }));
  } catch {
    // Without the catalogue the menu lists no tools.
  }
  return { theme: prefs.theme, tools, utilities, folders: [] };
}

async function sendMenu() {
  try {
    await invoke("set_menu_data", { data: await menuDescription() });
  } catch {
    // An older native side without the command: the fixed menu stays.
  }
}

function applyTheme() {
  document.documentElement.dataset.theme = prefs.theme;
}

async function applyZoom() {
  try {
    await invoke("plugin:webview|set_webview_zoom", { value: prefs.zoom });
  } catch {
    document.body.style.zoom = String(prefs.zoom);
  }
}

function installMenuGlobals() {
  window.__tovikMenu = {
    open(route) {
      if (typeof route === "string" && route.startsWith("#/")) location.hash = route;
    },
    setTheme(theme) {
      if (!THEMES.includes(theme)) return;
      prefs.theme = theme;
      applyTheme();
      savePrefs();
      sendMenu(); // the check marks follow through a fresh description
    },
  };
  window.__tovikZoom = {
    step(n) {
      if (n === 0) prefs.zoom = 1;
      else prefs.zoom = n > 0 ? prefs.zoom * 1.2 : prefs.zoom / 1.2;
      prefs.zoom = Math.min(3, Math.max(0.5, prefs.zoom));
      applyZoom();
      savePrefs();
    },
  };
}

// --- the presentation window ----------------------------------------------------------------

const slides = ["Welcome", "A few fields in", "A finished file out", "Questions?"];
let presenter = null;
let slide = 0;

function renderPresenter() {
  if (!presenter || presenter.closed) return;
  const d = presenter.document;
  d.title = `Presentation — ${slide + 1} of ${slides.length}`;
  d.getElementById("current").textContent = slides[slide];
  d.getElementById("next-up").textContent = slides[slide + 1] || "End of the deck";
  const stage = document.getElementById("stage");
  if (stage) stage.textContent = slides[slide];
}

function openPresenter() {
  if (presenter && !presenter.closed) {
    presenter.focus();
    return;
  }
  // Beside the main window's content rather than over its controls.
  const left = Math.max(0, window.screenX + window.outerWidth - 460);
  const w = window.open("about:blank", "", `width=420,height=520,left=${left},top=${window.screenY + 60}`);
  if (!w) return; // refused: one presentation window at a time
  presenter = w;
  const d = w.document;
  d.body.innerHTML = `<style>
      body { font: 15px/1.4 system-ui, sans-serif; margin: 0; padding: 16px; background: #10232b; color: #eef; }
      h1 { font-size: 13px; text-transform: uppercase; letter-spacing: .08em; opacity: .7; margin: 0 0 4px; }
      #current { font-size: 28px; margin: 0 0 16px; }
      #next-up { opacity: .8; margin: 0 0 24px; }
      button { font: inherit; padding: 8px 14px; margin-right: 8px; }
    </style>
    <h1>Now</h1><p id="current"></p><h1>Next</h1><p id="next-up"></p>
    <button id="prev">Previous</button><button id="next">Next</button><button id="done">Close</button>`;
  d.getElementById("prev").addEventListener("click", () => { slide = Math.max(0, slide - 1); renderPresenter(); });
  d.getElementById("next").addEventListener("click", () => { slide = Math.min(slides.length - 1, slide + 1); renderPresenter(); });
  d.getElementById("done").addEventListener("click", () => w.close());
  renderPresenter();
}

// --- desktop events -------------------------------------------------------------------------

// Files, links and routes the desktop hands over (launch arguments, a later start, the hot folder,
// the tray) wait natively until the page asks; at most 16 are routed per turn.
function routeDesktopEvent(event) {
  const { kind, value } = event;
  if (kind === "navigate" && value.startsWith("#/")) {
    location.hash = value;
  } else if (kind === "deepLink" && value.startsWith("tovik://")) {
    location.hash = "#/" + value.slice("tovik://".length);
  } else if (kind === "openFile" || kind === "openUtilityFile" || kind === "hotfolderFile") {
    prefs.lastOpened = value;
    const stage = document.getElementById("stage");
    if (stage) stage.textContent = `Opened ${value.split("/").pop()}`;
    savePrefs();
  }
}

function pollDesktopEvents() {
  const timer = setInterval(async () => {
    let events;
    try {
      events = await invoke("desktop_poll_events", {});
    } catch (e) {
      // A native side without the queue names the command in its answer: stop asking.
      if (String(e).includes("desktop_poll_events")) clearInterval(timer);
      return;
    }
    for (const event of (events || []).slice(0, 16)) routeDesktopEvent(event);
  }, 1200);
}

// --- start ----------------------------------------------------------------------------------

export async function startDesktop() {
  if (headless() || !window.__TOVIK__) return;
  installMenuGlobals();
  const button = document.getElementById("present");
  if (button) {
    button.hidden = false;
    button.addEventListener("click", openPresenter);
  }
  await loadPrefs();
  applyTheme();
  if (prefs.zoom !== 1) applyZoom();
  if (!location.hash && prefs.route !== "#/") location.hash = prefs.route;
  sendMenu();
  setTimeout(sendMenu, 6000);
  pollDesktopEvents();
  let routeTimer = 0;
  addEventListener("hashchange", () => {
    const route = location.hash || "#/";
    if (route.startsWith("#/") && route !== prefs.route) {
      prefs.route = route;
      savePrefs();
    }
    clearTimeout(routeTimer);
    routeTimer = setTimeout(sendMenu, 1500);
  });
}
