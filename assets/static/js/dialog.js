// Modal dialogs built on <dialog>: focus moves into them, Escape closes
// them, and focus returns to where it was.
import { el } from "./util.js";

let serial = 0;

/** A dialog with a title, a body and a row of action buttons, appended to the page. */
export function makeDialog(id, title, body, actions = []) {
  const titleId = `${id}-title-${++serial}`;
  const dlg = el(
    "dialog",
    { id, class: "dialog", "aria-labelledby": titleId },
    el("h2", { id: titleId }, title),
    el("div", { class: "dialog-body" }, body),
    actions.length ? el("div", { class: "dialog-actions" }, actions) : null,
  );
  document.body.append(dlg);
  // Registered before the callers' own close handlers, which remove the
  // dialog: WebKit would leave the focus on a removed control, where Tab
  // goes nowhere. The control that opened the dialog gets it back.
  const opener = document.activeElement;
  dlg.addEventListener("close", () => {
    if (dlg.contains(document.activeElement) && opener?.isConnected && opener !== document.body) opener.focus();
  });
  return dlg;
}

/**
 * Asks for one value. Resolves with the text entered, or null when the
 * dialog was cancelled.
 */
export function promptDialog(title, label, { type = "text", value = "", okText = "OK" } = {}) {
  return new Promise((resolve) => {
    const input = el("input", { type, value, required: true, autocomplete: type === "password" ? "current-password" : "off" });
    const form = el("form", { method: "dialog", class: "prompt" }, el("label", {}, el("span", { class: "label-text" }, label), input));
    const ok = el("button", { type: "submit", class: "btn primary", value: "ok" }, okText);
    const cancel = el("button", { type: "button", class: "btn", onclick: () => dlg.close("") }, "Cancel");
    form.append(el("div", { class: "dialog-actions" }, cancel, ok));
    const dlg = makeDialog(`prompt-${serial}`, title, form);
    dlg.addEventListener("close", () => {
      const v = dlg.returnValue === "ok" ? input.value : null;
      dlg.remove();
      resolve(v);
    });
    dlg.showModal();
    input.focus();
  });
}
