// Instance tiles: one per used instance of the current device, built from
// the product's description (PRODUCT_TOP, PRODUCT_VU, PRODUCT_BUTTON) and
// kept current by the tile's instance link.
import { page, clearTiles, hook } from "./base.js";
import { Meter } from "./meter.js";
import { el, errorText } from "./util.js";
import { ws_server_link } from "./ws.js";

const ERROR_SHOW_MS = 8000;

/** A header indicator: lit when its variable is true (false when inverted). */
class Indicator {
  constructor(top, tile) {
    this.top = top;
    this.tile = tile;
    this.element = el("li", { class: `indicator ${top.Type}`, dataset: { variable: top.Variable } }, top.Title);
    this.element.widget = this;
  }

  update(link) {
    const { Variable, VariableShow, Invert, Type } = this.top;
    const v = link.value(Variable);
    if (v === undefined) return;
    const on = Boolean(v) !== Boolean(Invert);
    this.element.classList.toggle("on", on);
    if (Type === "dominate") this.tile.element.classList.toggle("dominated", on);
    if (VariableShow) this.element.hidden = link.value(VariableShow) === false;
  }
}

/**
 * An on/off button. The label tells the variable's state (LabelOn when
 * true); the button is lit when the state is the notable one (false when
 * inverted, e.g. "BYPASS" for operate = false).
 */
class OnOffButton {
  constructor(button, tile) {
    this.button = button;
    this.value = undefined;
    this.element = el("button", {
      type: "button",
      class: "btn onoff",
      title: button.Title,
      "aria-pressed": "false",
      dataset: { variable: button.Variable, id: button.ID },
      onclick: () => {
        if (this.value !== undefined) tile.link.set(button.Variable, !this.value).catch(() => {});
      },
    }, button.LabelOff || button.Title);
    this.element.widget = this;
  }

  update(link) {
    const v = link.value(this.button.Variable);
    if (typeof v !== "boolean") return;
    this.value = v;
    this.element.textContent = (v ? this.button.LabelOn : this.button.LabelOff) || this.button.Title;
    this.element.setAttribute("aria-pressed", String(v));
    this.element.classList.toggle("lit", v !== Boolean(this.button.Invert));
    if (this.button.VariableShow) this.element.classList.toggle("absent", link.value(this.button.VariableShow) === false);
  }
}

/** The preset combo: the instance's presets, the one on air selected. */
class PresetCombo {
  constructor(tile) {
    this.tile = tile;
    this.listKey = "";
    this.select = el("select", {
      class: "preset",
      "aria-label": "Preset",
      dataset: { variable: "presetinfo.name" },
      onchange: () => this.load(),
    });
    this.select.widget = this;
    this.element = el("label", { class: "preset-label" }, el("span", { class: "label-text" }, "Preset"), this.select);
  }

  async load() {
    const name = this.select.value;
    const link = this.tile.link;
    try {
      await link.command({ load: name });
      await link.command({ get: { presetinfo: null, status: null } });
    } catch {
      this.update(link); // shown by the link; show the preset still on air
    }
  }

  update(link) {
    const user = link.value("presetlist") ?? [];
    const factory = link.value("factorylist") ?? [];
    const current = link.value("presetinfo.name") ?? "";
    const changed = link.value("status.preset_changed") === true;
    const key = JSON.stringify([user.map((p) => p.name), factory.map((p) => p.name), current, changed]);
    if (key === this.listKey) return;
    this.listKey = key;
    const option = (name, text) => el("option", { value: name }, name === current && changed ? `${text} *` : text);
    const groups = [];
    if (user.length) groups.push(el("optgroup", { label: "User" }, user.map((p) => option(p.name, p.name))));
    if (factory.length) groups.push(el("optgroup", { label: "Factory" }, factory.map((p) => option(p.name, p.displayname || p.name))));
    const known = [...user, ...factory].some((p) => p.name === current);
    if (!known) groups.unshift(option(current, current || "—"));
    this.select.replaceChildren(...groups);
    this.select.value = current;
  }
}

export class Tile {
  /** @param inst WebDeviceInstance of index `idx` */
  constructor(idx, inst) {
    this.idx = idx;
    this.inst = inst;
    this.errorTimer = 0;
    const nameId = `tile-${idx}-name`;
    this.name = el("button", { type: "button", class: "tile-name", id: nameId, dataset: { variable: "processorname" } }, `Instance ${idx + 1}`);
    this.name.widget = { update: (link) => (this.name.textContent = link.value("processorname") ?? this.name.textContent) };
    this.indicators = (window.PRODUCT_TOP ?? []).map((t) => new Indicator(t, this));
    this.meters = (window.PRODUCT_VU ?? []).map((v) => new Meter(v));
    this.buttons = (window.PRODUCT_BUTTON ?? []).map((b) => new OnOffButton(b, this));
    this.preset = new PresetCombo(this);
    this.error = el("p", { class: "tile-error", role: "alert", hidden: true });
    this.routing = el("div", { class: "tile-routing" });
    this.meterBox = el("div", { class: "tile-meters" }, this.meters.map((m) => m.element));
    this.element = el(
      "article",
      { class: "tile", "aria-labelledby": nameId, dataset: { idx } },
      el(
        "header",
        { class: "tile-head" },
        el("h2", { class: "tile-title" }, this.name),
        el("span", { class: "tile-product" }, window.PRODUCT ?? ""),
        el("ul", { class: "indicators", "aria-label": "Status" }, this.indicators.map((i) => i.element)),
      ),
      this.routing,
      this.meterBox,
      el("div", { class: "tile-controls" }, this.preset.element, el("div", { class: "tile-buttons" }, this.buttons.map((b) => b.element))),
      this.error,
    );
    this.link = new ws_server_link(page.server, idx, this.element, (text) => this.showError(text));
    page.ext.decorateTile?.(this);
    this.updateAccess();
  }

  showError(text) {
    clearTimeout(this.errorTimer);
    this.error.textContent = text;
    this.error.hidden = !text;
    if (text) this.errorTimer = setTimeout(() => (this.error.hidden = true), ERROR_SHOW_MS);
  }

  /** Applies the login state and the device's rights to the controls. */
  updateAccess() {
    const logged = page.isLogged;
    const dp = page.deviceparameters ?? {};
    const shown = new Map((dp.DisplayButtons ?? []).map((d) => [d.ID, d.Display]));
    for (const b of this.buttons) b.element.hidden = !(logged || shown.get(b.button.ID) === true);
    this.preset.select.disabled = !(logged || dp.AllowPresetChange === true);
    page.ext.tileAccess?.(this);
  }

  async open() {
    if (!(await this.link.open())) return;
    // The factory list does not change while the instance runs: read it once.
    this.link.command({ get: { factorylist: null } }).catch(() => {});
  }

  close() {
    this.link.close();
    clearTimeout(this.errorTimer);
    this.element.remove();
  }
}

/**
 * Fetches the current device and builds one tile per used instance (an
 * index below UsedInstances and below the length of Instances).
 */
export async function refreshCurrentDevice() {
  let dev;
  try {
    dev = await page.server.server_getCurrentDevice();
  } catch (e) {
    page.currentdevice = null;
    page.ext.deviceSelected?.(null);
    if (errorText(e)) console.warn("current device:", errorText(e));
    return;
  }
  page.currentdevice = dev;
  page.ext.deviceSelected?.(dev);
  if (!dev?.Name || !dev.Instances?.length) return;
  document.getElementById("device-error").hidden = true;
  clearTiles();
  const list = document.getElementById("instances");
  const n = Math.min(dev.UsedInstances ?? 0, dev.Instances.length);
  for (let i = 0; i < n; i++) {
    const tile = new Tile(i, dev.Instances[i]);
    page.tiles.push(tile);
    list.append(tile.element);
    tile.open();
  }
}

/** document.ReloadDevice: the tiles rebuilt from the current device. */
export async function reloadDevice() {
  clearTiles();
  await page.ext.beforeReloadDevice?.();
  hook("reloaddevice");
  await refreshCurrentDevice();
}
