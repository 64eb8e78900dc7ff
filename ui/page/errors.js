// How a failure reads, and where it goes.
import { showToast } from './dialogs.js';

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

export function logError(context, err) {
  console.error(context, err);
  showToast(context + ': ' + errText(err), { ms: 6000 });
}

export function logQuiet(context, err) {
  console.error(context, err);
}
