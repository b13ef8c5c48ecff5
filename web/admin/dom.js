// Building the page from API values. Every value goes in as text or as an
// attribute value, never as markup, so a name such as "<img onerror=...>"
// shows as the characters it is.

const SVG_NS = 'http://www.w3.org/2000/svg';

function fill(node, attrs, children) {
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.setAttribute('class', value);
    else if (key === 'text') node.textContent = String(value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key === 'style' || key.startsWith('on')) throw new Error(`refusing attribute ${key}`);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// el('td', {class: 'num'}, 'text', otherNode): an HTML element.
export function el(tag, attrs, ...children) {
  return fill(document.createElement(tag), attrs, children);
}

// svg('rect', {x: 1, ...}): an SVG element.
export function svg(tag, attrs, ...children) {
  return fill(document.createElementNS(SVG_NS, tag), attrs, children);
}

export function clear(node) {
  node.replaceChildren();
  return node;
}

export const $ = (selector, root = document) => root.querySelector(selector);

// "$1,234.56 CAD" from whole cents; a dash for none.
export function money(cents) {
  if (cents === null || cents === undefined || !Number.isFinite(Number(cents))) return '—';
  const value = Math.trunc(Number(cents));
  const abs = Math.abs(value);
  const dollars = String(Math.floor(abs / 100)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  const rest = String(abs % 100).padStart(2, '0');
  return `${value < 0 ? '-' : ''}$${dollars}.${rest} CAD`;
}

// An RFC 3339 time as the API wrote it, easier on the eye: the date and
// time with a blank between them, the zone kept.
export function when(ts) {
  if (!ts) return '—';
  return String(ts).replace('T', ' ');
}

// How long ago an RFC 3339 time was: "45 s", "12 min", "3 h", "2 d".
export function age(ts, now = Date.now()) {
  const at = Date.parse(ts);
  if (Number.isNaN(at)) return '—';
  const s = Math.max(0, Math.round((now - at) / 1000));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  if (s < 86400) return `${Math.floor(s / 3600)} h`;
  return `${Math.floor(s / 86400)} d`;
}

// A link only to http(s) addresses; anything else stays plain text.
export function safeLink(url, text) {
  try {
    const u = new URL(url);
    if (u.protocol === 'https:' || u.protocol === 'http:') {
      return el('a', { href: u.href, rel: 'noopener noreferrer', target: '_blank' }, text);
    }
  } catch {
    // not an absolute URL: shown as text below
  }
  return document.createTextNode(text);
}

export const STEP_NAMES = { sales_alert: 'Sales alert', financing_referral: 'Financing referral' };
export const stepName = (step) => STEP_NAMES[step] || String(step);

// Gives every body cell its column's header text as data-label, which the
// narrow layout shows before the value (a table becomes one card per row).
export function labelCells(table) {
  const labels = [...table.tHead.rows[0].cells].map((th) => th.textContent.trim());
  for (const row of table.tBodies[0].rows) {
    [...row.cells].forEach((cell, i) => { cell.dataset.label = labels[i] || ''; });
  }
}

// Shows a message in a role="alert" element (empty text hides it).
export function say(node, text) {
  node.textContent = text || '';
  node.hidden = !text;
}
