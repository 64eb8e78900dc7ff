// Small builders and formatters the page's parts use.
import { darkQuery, state } from './state.js';

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = text;
  return e;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

function svgEl(tag, attrs) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  return e;
}

export function icon(name, cls = 'ico') {
  const s = svgEl('svg', { class: cls, 'aria-hidden': 'true' });
  s.appendChild(svgEl('use', { href: '#i-' + name }));
  return s;
}

const MARK_VARIANTS = {
  'two-color': { a: '#4F8A5B', b: '#8E5A86', fill: '#4A3C55' },
  dark: { a: '#7CBF89', b: '#C289B8', fill: '#B9A3CC' },
};

export function markStroke(size) {
  if (size >= 44) return 3.5;
  if (size >= 32) return 5;
  if (size >= 18) return 7;
  return 10;
}

export function prefersDark() {
  return darkQuery.matches;
}

export function resolvedVariant(variant) {
  return variant === 'two-color' && prefersDark() ? 'dark' : variant;
}

export function markSvg(variant, size) {
  const s = svgEl('svg', { viewBox: '0 0 88 88', width: size, height: size, 'aria-hidden': 'true' });
  const square = (x, extra) => svgEl('rect', { x, y: x, width: 52, height: 52, rx: 19, fill: 'none', ...extra });
  if (variant === 'dashed' || variant === 'dashed-color') {
    const c = MARK_VARIANTS[prefersDark() ? 'dark' : 'two-color'];
    const plain = variant === 'dashed';
    s.setAttribute('opacity', plain ? '0.4' : '0.5');
    const dash = plain ? '5 5' : '6 6';
    s.appendChild(square(6, { stroke: plain ? 'currentColor' : c.a, 'stroke-width': 3, 'stroke-dasharray': dash }));
    s.appendChild(square(30, { stroke: plain ? 'currentColor' : c.b, 'stroke-width': 3, 'stroke-dasharray': dash }));
    return s;
  }
  const c = MARK_VARIANTS[variant] || MARK_VARIANTS['two-color'];
  const w = markStroke(size);
  s.appendChild(square(6, { stroke: c.a, 'stroke-width': w }));
  s.appendChild(square(30, { stroke: c.b, 'stroke-width': w }));
  const g = svgEl('g', { 'clip-path': 'url(#vaelClip)' });
  g.appendChild(svgEl('rect', { x: 30, y: 30, width: 52, height: 52, rx: 19, fill: c.fill }));
  s.appendChild(g);
  return s;
}

export function paintMarkSlots(root = document) {
  for (const slot of root.querySelectorAll('.mark-slot[data-mark]')) {
    const size = Number(slot.dataset.markSize) || 20;
    slot.replaceChildren(markSvg(resolvedVariant(slot.dataset.mark), size));
  }
}

const roundHalfUp = (x) => Math.floor(x + 0.5);

export function relTime(t, now = Date.now() / 1000) {
  if (!t) return '';
  const s = Math.max(0, roundHalfUp(now - t));
  if (s < 45) return 'JUST NOW';
  if (s < 3600) return roundHalfUp(s / 60) + 'M AGO';
  if (s < 86400) return roundHalfUp(s / 3600) + 'H AGO';
  const days = roundHalfUp(s / 86400);
  if (days === 1) return 'YESTERDAY';
  if (days < 7) return days + 'D AGO';
  if (days < 56) return roundHalfUp(days / 7) + 'W AGO';
  return roundHalfUp(days / 30) + 'MO AGO';
}

// When relTime(t, ·) may next read otherwise than at `now`: no earlier (it
// may read the same then, in the bands of days, weeks and months). Infinity
// for a text that never changes.
export function relTimeChangesAt(t, now = Date.now() / 1000) {
  if (!t) return Infinity;
  const s = Math.max(0, roundHalfUp(now - t));
  let next;
  if (s < 45) next = 45;
  else if (s < 3600) next = Math.min(60 * roundHalfUp(s / 60) + 30, 3600);
  else if (s < 86400) next = Math.min(3600 * roundHalfUp(s / 3600) + 1800, 86400);
  else next = 86400 * roundHalfUp(s / 86400) + 43200;
  // s reaches `next` once now - t + 0.5 does.
  return t + next - 0.5;
}

export function clockTime(t) {
  if (!t) return '';
  return new Date(t * 1000).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

export function humanSize(n) {
  const oneDecimal = (x) => (roundHalfUp(x * 10) / 10).toFixed(1);
  if (n < 1024) return n + ' B';
  if (n < 1048576) return oneDecimal(n / 1024) + ' KB';
  return oneDecimal(n / 1048576) + ' MB';
}

export function idLabel(id) {
  return id ? 'device-' + String(id).slice(0, 4) : 'unknown device';
}

export function deviceName(id, nickname) {
  if (nickname) return nickname;
  if (id && id === state.status.endpointId) return state.status.deviceName || idLabel(id);
  return idLabel(id);
}

export function peerColor(id, ownId) {
  if (!id || id === ownId) return 'moss';
  let sum = 0;
  for (let i = 0; i < id.length; i++) sum += id.charCodeAt(i);
  return sum % 2 === 0 ? 'plum' : 'moss';
}

export function ownName() {
  return deviceName(state.status.endpointId, null);
}

// The name of a device that wrote into a note ("get_note"'s author record).
export function authorName(author) {
  if (author.isYou) return ownName();
  const peer = state.peers.find((p) => p.endpointId === author.endpointId);
  return deviceName(author.endpointId, peer ? peer.nickname : null);
}
