// Page state shared by both variants, the message box, the events panel,
// the update banner and the page functions the program calls.
import { el, errorText, setBrText } from "./util.js";

/**
 * The page's state. `server` is the server layer of the variant; `ext` holds
 * the variant's additions (host: routing, login, setup), each optional.
 */
export const page = {
  server: null,
  isLogged: false,
  parameters: null, // WebParameters
  deviceparameters: null, // DeviceParameters
  currentdevice: null, // Bind_ret_currentdevice
  devices: [],
  tiles: [],
  ext: {},
};

/** Shows a message box; `text` may hold "<br>" line breaks. */
export function showMessage(text, title = "Message") {
  const dlg = document.getElementById("dlg-message");
  dlg.querySelector("#message-title").textContent = title;
  setBrText(dlg.querySelector(".message-text"), text);
  if (!dlg.open) dlg.showModal();
}

/** Runs `fn`, showing a failure in the message box; resolves with {ok, value}. */
export async function attempt(fn) {
  try {
    return { ok: true, value: await fn() };
  } catch (e) {
    showMessage(errorText(e), "Error");
    return { ok: false, value: undefined };
  }
}

/** Every tile's link closed and the tiles removed. */
export function clearTiles() {
  for (const t of page.tiles) t.close();
  page.tiles = [];
  document.getElementById("instances").replaceChildren();
}

/** Tells product scripts of the hooks that a device event happened. */
export function hook(name) {
  document.dispatchEvent(new CustomEvent(`mirlot:${name}`));
}

// --- events panel ------------------------------------------------------------

const LEVELS = { 1: ["error", "Error"], 2: ["warning", "Warning"], 4: ["info", "Information"] };
const MAX_EVENTS = 500;

/** One program event (level 1 error, 2 warning, 4 information). */
export function addLog(level, message) {
  const [cls, label] = LEVELS[level] ?? LEVELS[4];
  const list = document.querySelector("#events .events-list");
  const time = new Date().toLocaleTimeString();
  list.prepend(
    el("li", { class: `event ${cls}` }, el("span", { class: "event-level" }, label), el("time", {}, time), el("span", { class: "event-text" }, message)),
  );
  while (list.children.length > MAX_EVENTS) list.lastElementChild.remove();
  if (level === 1) document.getElementById("btn-log")?.classList.add("attention");
}

// --- update banner -------------------------------------------------------------

function banner(kind, ...content) {
  const b = document.getElementById("update-banner");
  b.className = `banner ${kind}`;
  b.replaceChildren(
    el("div", { class: "banner-text" }, ...content),
    el("button", { type: "button", class: "btn banner-close", "aria-label": "Close", onclick: () => (b.hidden = true) }, "×"),
  );
  b.hidden = false;
}

function link(href, text) {
  // Only web addresses become links: the answer comes from the network.
  return /^https?:\/\//i.test(href ?? "") ? el("a", { href, target: "_blank", rel: "noopener" }, text) : null;
}

/** The update check's notifications (desktop window). */
export function onUpdateSuccess(data) {
  page.ext.updateDone?.();
  if (data?.version) {
    const text = el("span");
    setBrText(text, data.description ?? "");
    banner("update", el("strong", {}, `Version ${data.version} is available.`), " ", text, " ", link(data.download, "Download"), " ", link(data.wiki, "What's new"));
    addLog(4, `Update ${data.version} available`);
  } else if (!data?.silentmode) {
    banner("info", "This version is up to date.");
  }
}

export function onUpdateError(data) {
  page.ext.updateDone?.();
  addLog(2, `Update check: ${String(data?.error ?? "").replace(/<br\s*\/?>/gi, " ")}`);
  if (!data?.silentmode) {
    const text = el("span");
    setBrText(text, data?.error ?? "");
    banner("error", text);
  }
}

export function onUpdateCancel(data) {
  page.ext.updateDone?.();
  if (!data?.silentmode) banner("info", "The update check was cancelled.");
}

// --- page functions the program calls ------------------------------------------

/** Installs the functions and pushes shared by both variants. */
export function installPageFunctions({ reloadDevice, reloadParameters }) {
  document.ReloadDevice = reloadDevice;
  document.ReloadParameters = reloadParameters;
  document.AsioReset = () => {
    clearTiles();
    hook("asioreset");
  };
  document.Error = (text) => {
    if (text) showMessage(text, "Error");
  };
  document.AddLog = addLog;
  window.OnUpdateSuccess = onUpdateSuccess;
  window.OnUpdateError = onUpdateError;
  window.OnUpdateCancel = onUpdateCancel;

  document.getElementById("btn-about").addEventListener("click", () => document.getElementById("dlg-about").showModal());
  const logButton = document.getElementById("btn-log");
  logButton?.addEventListener("click", () => {
    const panel = document.getElementById("events");
    panel.hidden = !panel.hidden;
    logButton.setAttribute("aria-expanded", String(!panel.hidden));
    logButton.classList.remove("attention");
  });
}
