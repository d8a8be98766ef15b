// Themes: four style sheets, the chosen one kept in local storage (and, in
// the desktop window, in the window settings through the program). The
// names and the legacy mapping live in theme.js, which runs before paint.

const T = window.mirlotTheme;

export const THEMES = T.THEMES;
export const DEFAULT_THEME = T.DEFAULT;

/** A stored or pushed theme name as one of the four paths. */
export const mapTheme = T.map;

export function currentTheme() {
  return document.documentElement.dataset.theme || DEFAULT_THEME;
}

/**
 * Switches the page to `name` (mapped) and stores it locally. Returns the
 * path applied. Listeners of "mirlot:theme" redraw what reads theme colours.
 */
export function applyTheme(name) {
  const path = mapTheme(name);
  T.show(path);
  try {
    localStorage.setItem("theme", path);
  } catch {
    // storage refused (private mode): the theme still applies to this page
  }
  document.dispatchEvent(new CustomEvent("mirlot:theme", { detail: path }));
  return path;
}
