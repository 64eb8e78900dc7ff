// Helpers of the shell's script interface.
export function bridge() {
  const api = globalThis.__VAEL__;
  return api && api.core && typeof api.core.invoke === 'function' ? api.core : null;
}

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}
