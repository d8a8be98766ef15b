// Parameters and login of the desktop window. Without an administrator
// password the window is always logged in; with one, "Admin" logs in after
// the password is checked and "Live" logs out. Each switch tells the
// program, which keeps one window geometry per account.
import { page, attempt, showMessage } from "./base.js";
import { promptDialog } from "./dialog.js";
import { errorText } from "./util.js";

export const INVALID_PASSWORD = "The password is invalid!";
export const PASSWORD_HIDDEN = "④password hidden④";

export const hasPassword = () => Boolean(page.parameters?.AdminPassword);

/** Shows the login state: header buttons, routing, names, every tile's rights. */
export function applyLogin() {
  const logged = page.isLogged;
  const pw = hasPassword();
  document.body.classList.toggle("logged", logged);
  document.getElementById("btn-admin").hidden = !pw || logged;
  document.getElementById("btn-live").hidden = !pw || !logged;
  document.getElementById("btn-setup").hidden = !logged;
  document.getElementById("btn-log").hidden = !logged;
  page.ext.loginChanged?.();
  for (const t of page.tiles) t.updateAccess();
}

async function setAccount(logged) {
  page.isLogged = logged;
  applyLogin();
  await attempt(() => page.server.server_updateLogInOut(logged ? "admin" : "live"));
}

export async function login() {
  const pw = await promptDialog("Administrator", "Password", { type: "password", okText: "Log in" });
  if (pw === null) return;
  try {
    await page.server.server_checkAdmin(pw);
  } catch (e) {
    console.warn("login:", errorText(e));
    showMessage(INVALID_PASSWORD, "Administrator");
    return;
  }
  await setAccount(true);
}

export const logout = () => setAccount(false);

/** document.ReloadParameters of the desktop window. */
export async function reloadParameters() {
  const r = await page.server.server_getAllParameters();
  page.parameters = r.Parameters;
  page.deviceparameters = r.DeviceParameters;
  document.getElementById("stats").hidden = !page.parameters?.ShowStats;
  if (!hasPassword()) page.isLogged = true;
  applyLogin();
  page.ext.parametersLoaded?.();
}

/** Saves both parameter sets; on failure shows the error and reloads what the program holds. */
export async function saveParameters(global, device) {
  try {
    await page.server.server_setAllParameters(global, device);
    page.parameters = global;
    page.deviceparameters = device;
    return true;
  } catch (e) {
    showMessage(errorText(e), "Error");
    return false;
  }
}
