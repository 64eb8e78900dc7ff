// The confirm dialog, the popover menu and toasts.
import { $, state } from './state.js';
import { el, icon, markSvg } from './helpers.js';

let popoverCloser = null;
let confirmDismiss = false;

// `options.dismiss` is the answer when the dialog is closed without a button (false unless given).
export function confirmDialog(title, body, okLabel, cancelLabel, options = {}) {
  const danger = options.danger !== false;
  confirmDismiss = 'dismiss' in options ? options.dismiss : false;
  $['confirm-title'].textContent = title;
  $['confirm-body'].textContent = body;
  $['confirm-ok'].textContent = okLabel;
  $['confirm-ok'].className = danger ? 'btn-danger-solid' : 'btn-primary';
  $['confirm-cancel'].hidden = cancelLabel === null;
  if (cancelLabel !== null) $['confirm-cancel'].textContent = cancelLabel;
  $['confirm-input'].hidden = true;
  $['confirm-overlay'].hidden = false;
  (cancelLabel === null ? $['confirm-ok'] : $['confirm-cancel']).focus();
  return new Promise((resolve) => { state.confirmResolve = resolve; });
}

export async function promptDialog(title, body, options = {}) {
  const input = $['confirm-input'];
  const answer = confirmDialog(title, body, options.okLabel || 'Save', options.cancelLabel || 'Cancel', { danger: false });
  input.value = options.value || '';
  input.placeholder = options.placeholder || '';
  input.hidden = false;
  setTimeout(() => input.select(), 0);
  const ok = await answer;
  const text = input.value.trim();
  return ok && text ? text : null;
}

export function dismissConfirmDialog() {
  closeConfirmDialog(confirmDismiss);
}

export function closeConfirmDialog(result) {
  if (!state.confirmResolve) return;
  const resolve = state.confirmResolve;
  state.confirmResolve = null;
  $['confirm-overlay'].hidden = true;
  resolve(result);
}

export function closePopover() {
  if (popoverCloser) popoverCloser();
  popoverCloser = null;
  $.popover.hidden = true;
  $.popover.replaceChildren();
}

export function openPopover(anchor, build) {
  closePopover();
  const pop = $.popover;
  pop.replaceChildren(...build());
  pop.hidden = false;
  const a = anchor.getBoundingClientRect();
  const w = pop.offsetWidth;
  const h = pop.offsetHeight;
  const left = Math.min(Math.max(a.left, 8), innerWidth - w - 8);
  let top = a.bottom + 6;
  if (top + h > innerHeight - 8) top = Math.max(a.top - h - 6, 8);
  pop.style.left = left + 'px';
  pop.style.top = top + 'px';
  const onKey = (e) => {
    if (e.key === 'Escape') closePopover();
  };
  const onDown = (e) => {
    if (!pop.contains(e.target) && !anchor.contains(e.target)) closePopover();
  };
  document.addEventListener('keydown', onKey);
  // Armed after the current event, so the click that opened it does not close it.
  const arm = setTimeout(() => document.addEventListener('mousedown', onDown), 0);
  popoverCloser = () => {
    clearTimeout(arm);
    document.removeEventListener('keydown', onKey);
    document.removeEventListener('mousedown', onDown);
  };
}

export function popItem(label, options = {}) {
  const b = el('button', 'pop-item');
  b.type = 'button';
  const check = el('span', 'pop-check');
  if (options.on) {
    b.classList.add('is-on');
    check.append(icon('check'));
  } else if (options.iconName) {
    check.append(icon(options.iconName));
  }
  b.append(check, el('span', 'pop-label', label));
  if (options.onClick) b.addEventListener('click', options.onClick);
  return b;
}

export function showToast(text, options = {}) {
  const t = el('div', 'toast');
  if (options.mark) {
    const slot = el('span', 'mark-slot');
    slot.append(markSvg('dark', 16));
    t.append(slot);
  }
  t.append(el('span', 'toast-text', text));
  if (options.action) {
    const b = el('button', 'toast-action', options.action.label);
    b.type = 'button';
    b.addEventListener('click', () => {
      dismissToast(t);
      options.action.handler();
    });
    t.append(b);
  }
  const stack = $['toast-stack'];
  stack.append(t);
  while (stack.children.length > 3) stack.firstElementChild.remove();
  setTimeout(() => dismissToast(t), options.ms || 3000);
  return t;
}

export function dismissToast(t) {
  if (!t.isConnected || t.classList.contains('is-leaving')) return;
  t.classList.add('is-leaving');
  setTimeout(() => t.remove(), 200);
}
