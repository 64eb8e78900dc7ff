// Stand-in for the page until the real one lands: shows whether the bridge is there.
const api = window.__VAEL__;
const invoke = api && api.core && typeof api.core.invoke === 'function' ? api.core.invoke : null;
const state = document.getElementById('bridge-state');
if (!invoke) {
  state.textContent = 'The application shell\'s script interface is not available. Run this inside the Vael app.';
} else {
  invoke('plugin:app|version').then(
    (v) => { state.textContent = 'Vael ' + v; },
    (e) => { state.textContent = String(e); });
}
