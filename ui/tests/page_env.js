// What the page's modules touch of a browser when they load, and no more:
// state.js looks up its elements, media queries and stored banners. A test
// imports this before any page module; whatever reaches for the DOM past
// loading fails loudly, which is what the desktop tests are for.
const stored = new Map();

globalThis.document = { getElementById: () => null };
globalThis.matchMedia = () => ({ matches: false, addEventListener() {}, removeEventListener() {} });
globalThis.localStorage = {
  getItem: (k) => (stored.has(k) ? stored.get(k) : null),
  setItem: (k, v) => stored.set(k, String(v)),
  removeItem: (k) => stored.delete(k),
  clear: () => stored.clear(),
};
