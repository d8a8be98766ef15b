// Small DOM and text helpers shared by every page script.

/** Builds an element: el("button", {class: "btn", onclick: f}, "Text", child). */
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") node.addEventListener(k.slice(2), v);
    else if (k === "dataset") Object.assign(node.dataset, v);
    else if (k === "text") node.textContent = v;
    else node.setAttribute(k, v === true ? "" : String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

/** The text of a rejection, whatever shape it came in. */
export function errorText(e) {
  if (e === null || e === undefined) return "";
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (typeof e === "object" && typeof e.Error === "string") return e.Error;
  if (typeof e === "object" && typeof e.message === "string") return e.message;
  return String(e);
}

/**
 * Fills `node` with program text that may carry line breaks as "<br>" (and
 * "\n"): every other markup is shown as text, so a device or file name can
 * never inject page code.
 */
export function setBrText(node, text) {
  node.replaceChildren();
  const parts = String(text ?? "").split(/<br\s*\/?>|\n/i);
  parts.forEach((p, i) => {
    if (i) node.append(document.createElement("br"));
    node.append(document.createTextNode(p));
  });
}

/** The value at a dotted path of a tree, or undefined. */
export function getPath(tree, path) {
  let cur = tree;
  for (const k of path.split(".")) {
    if (cur === null || typeof cur !== "object" || !(k in cur)) return undefined;
    cur = cur[k];
  }
  return cur;
}

/** A tree holding `value` at the dotted `path`: ("a.b", 1) -> {a: {b: 1}}. */
export function treeOf(path, value) {
  return path.split(".").reduceRight((inner, k) => ({ [k]: inner }), value);
}

/** Merges `from` into `into`: objects member by member, anything else replaced. */
export function merge(into, from) {
  for (const [k, v] of Object.entries(from)) {
    if (v && typeof v === "object" && !Array.isArray(v) && into[k] && typeof into[k] === "object" && !Array.isArray(into[k]))
      merge(into[k], v);
    else into[k] = v;
  }
  return into;
}

/** A file name without its extension ("studio.json" -> "studio"). */
export function baseName(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}
