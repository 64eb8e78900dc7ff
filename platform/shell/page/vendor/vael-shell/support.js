// Helpers of the shell's script interface.
export function bridge() {
  const api = globalThis.__VAEL__;
  return api && api.core && typeof api.core.invoke === 'function' ? api.core : null;
}

// What a failed call rejects with: the bridge's error (its message and kind)
// as it came, anything else as its text.
export function rejection(e) {
  return e !== null && typeof e === 'object' && typeof e.kind === 'string' && typeof e.message === 'string'
    ? e : errorText(e);
}

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}
