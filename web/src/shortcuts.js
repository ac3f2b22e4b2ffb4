// The shared front-end model: tables, pure helpers and the DOM helpers every page builds with.
import { tr } from "./i18n.js";

// Builds an element from data. Children that are not nodes become text nodes: a page never writes
// outside text into the document as HTML.
export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === "class") node.className = value;
    // Through the CSSOM: a style attribute would be refused on pages whose policy has a style nonce.
    else if (key === "style") node.style.cssText = String(value);
    else if (key === "text") node.textContent = tr(String(value));
    else node.setAttribute(key, String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.firstChild.remove();
  return node;
}
