// Parameters of the web variant: read-only, never logged in.
import { page } from "./base.js";

/** document.ReloadParameters: the rights of remote users follow the device's parameters. */
export async function reloadParameters() {
  const r = await page.server.server_getAllParameters();
  page.parameters = r.Parameters;
  page.deviceparameters = r.DeviceParameters;
  for (const t of page.tiles) t.updateAccess();
}
