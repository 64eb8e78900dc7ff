import { greet } from 'fixture-mod';

const key = 'fixture.launches';
let launches = 0;
try {
  launches = Number(localStorage.getItem(key) || '0') + 1;
  localStorage.setItem(key, String(launches));
} catch (e) {
  launches = -1;
}
window.fixtureLaunches = launches;
document.getElementById('status').textContent = greet('ready');
window.fixtureReady = true;
requestAnimationFrame(() => {
  window.__VAEL__.core.invoke('page_ready').catch(() => {});
});
