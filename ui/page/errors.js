// How a failure reads, what kind it is, and where it goes. The program's
// errors reach the page as { message, kind }; the page shows the message and
// decides by the kind, never by the words.
import { showToast } from './dialogs.js';

// The kinds the page decides by (the program's kind names).
export const NOT_FOUND = 'not_found';
export const CANCELLED = 'cancelled';

export function errText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  try {
    const j = JSON.stringify(err);
    if (j !== undefined) return j;
  } catch {
    // falls through to the plain form
  }
  return String(err);
}

// The kind the program gave the failure; 'other' for a plain text or anything
// else that carries none.
export function errKind(err) {
  const carried = err !== null && typeof err === 'object' && typeof err.kind === 'string' && err.kind !== '';
  return carried ? err.kind : 'other';
}

export function logError(context, err) {
  console.error(context, err);
  showToast(context + ': ' + errText(err), { ms: 6000 });
}

export function logQuiet(context, err) {
  console.error(context, err);
}
