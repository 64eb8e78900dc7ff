// Pairing: showing a code, entering one.
import { $, invoke, state } from './state.js';
import { idLabel, paintMarkSlots } from './helpers.js';
import { CANCELLED, errKind, errText, logQuiet } from './errors.js';
import { renderEmptyState } from './editor.js';
import { showToast } from './dialogs.js';
import { refreshDevices } from './devices.js';

const FINGERPRINT_PLACEHOLDER = '— — · — — · — —';
const PAIR_TITLES = { choose: 'Pair a device', show: 'Show my code', enter: 'Enter their code' };
let pairing = false;
let pairPollTimer = null;
let fingerprintTimer = null;
// Bumped whenever the entered code changes or the overlay closes: a fingerprint answered late is of a code no longer there.
let fingerprintGen = 0;
let ticketSource = null;
// Bumped whenever a show step begins or ends, so late answers can tell they are stale.
let showGen = 0;

function pairingOpen() {
  return !$['pair-overlay'].hidden;
}

function setPairStep(step) {
  state.pairStep = step;
  $['pair-step-choose'].hidden = step !== 'choose';
  $['pair-step-show'].hidden = step !== 'show';
  $['pair-step-enter'].hidden = step !== 'enter';
  $['pair-back'].hidden = step === 'choose';
  $['pair-title'].textContent = PAIR_TITLES[step];
  $['pair-foot-note'].hidden = step !== 'choose';
  $['pair-foot-actions'].hidden = step === 'choose';
  $['pair-connect'].hidden = step !== 'enter';
  $['pair-cancel'].textContent = step === 'show' ? 'Stop showing' : 'Cancel';
}

export async function openPairing(step = 'choose') {
  $['pair-overlay'].hidden = false;
  paintMarkSlots($['pair-panel']);
  setPairStep('choose');
  if (step === 'show') await startShowCode();
  else if (step === 'enter') startEnterCode();
}

function setWaitState(kind, title, detail) {
  $['wait-card'].classList.toggle('has-error', kind === 'error');
  $['wait-card'].classList.toggle('is-done', kind === 'done');
  $['wait-title'].textContent = title;
  $['wait-detail'].textContent = detail;
}

export async function startShowCode() {
  const gen = ++showGen;
  setPairStep('show');
  ticketSource = null;
  $['pair-ticket-out'].title = '';
  $['pair-ticket-out'].value = 'Generating…';
  $['show-fingerprint'].textContent = '…';
  $['pair-qr'].replaceChildren();
  setWaitState('waiting', 'Waiting for a device', 'GENERATING CODE');
  let ticket;
  try {
    ticket = await invoke('generate_pairing_ticket');
  } catch (e) {
    if (gen === showGen) setWaitState('error', 'Could not generate a code', errText(e).toUpperCase());
    return;
  }
  if (gen !== showGen || !pairingOpen() || state.pairStep !== 'show') {
    // The dialog is gone: the code must not outlive it.
    invoke('cancel_pairing').catch((e) => logQuiet('cancel pairing failed', e));
    return;
  }
  ticketSource = ticket.ticket;
  $['pair-ticket-out'].value = ticket.ticket;
  $['pair-ticket-out'].title = ticket.ticket;
  // The SVG is drawn by the program from the ticket alone.
  $['pair-qr'].innerHTML = ticket.qrSvg;
  $['show-fingerprint'].textContent = ticket.fingerprint;
  setWaitState('waiting', 'Waiting for a device', 'LISTENING ON LAN + RELAY');
  stopPairPolling();
  let inFlight = false;
  const timer = setInterval(async () => {
    if (inFlight) return;
    inFlight = true;
    try {
      await pollPairingStatus(timer, gen);
    } finally {
      inFlight = false;
    }
  }, 1000);
  pairPollTimer = timer;
}

async function pollPairingStatus(timer, gen) {
  let st;
  try {
    st = await invoke('pairing_status');
  } catch (e) {
    logQuiet('pairing status poll failed', e);
    return;
  }
  if (timer !== pairPollTimer) return;
  if (st && st.justPaired) {
    stopPairPolling();
    const name = announcePaired(st.justPaired);
    setWaitState('done', 'Paired with ' + name, 'LINK ESTABLISHED');
    setTimeout(() => {
      if (pairingOpen() && state.pairStep === 'show' && gen === showGen) closePairing();
    }, 1400);
  } else if (!st || !st.pending) {
    stopPairPolling();
    setWaitState('error', 'Handshake failed', 'CODE CONSUMED · GENERATE A NEW ONE');
  }
}

// Both ways of pairing end here; the peer is named by its id label, as the other screen shows it.
function announcePaired(id) {
  state.justPairedId = id;
  const name = idLabel(id);
  showToast('Paired with ' + name, { mark: true });
  // The empty state turns into "No note selected" once the new peer is known.
  refreshDevices().catch((e) => logQuiet('devices refresh failed', e)).finally(renderEmptyState);
  return name;
}

function stopPairPolling() {
  clearInterval(pairPollTimer);
  pairPollTimer = null;
}

function setEnterStatus(text, isError) {
  $['pair-enter-status'].textContent = text;
  $['pair-enter-status'].classList.toggle('is-error', isError);
}

export function startEnterCode() {
  setPairStep('enter');
  setEnterStatus('', false);
  setTimeout(() => $['pair-ticket-in'].focus(), 0);
}

function setInputError(message) {
  $['pair-input-error'].textContent = message || '';
  $['pair-input-error'].hidden = !message;
  $['pair-input-help'].hidden = !!message;
  $['pair-ticket-in'].classList.toggle('has-error', !!message);
}

function forgetFingerprint() {
  clearTimeout(fingerprintTimer);
  fingerprintTimer = null;
  fingerprintGen++;
  $['enter-fingerprint'].textContent = FINGERPRINT_PLACEHOLDER;
}

export function onTicketInput() {
  setInputError(null);
  const text = $['pair-ticket-in'].value.trim();
  if (!text) {
    forgetFingerprint();
    return;
  }
  clearTimeout(fingerprintTimer);
  const gen = ++fingerprintGen;
  fingerprintTimer = setTimeout(async () => {
    fingerprintTimer = null;
    try {
      const fingerprint = await invoke('pairing_fingerprint', { ticket: text });
      if (gen === fingerprintGen) $['enter-fingerprint'].textContent = fingerprint;
    } catch (e) {
      logQuiet('fingerprint failed', e);
    }
  }, 120);
}

export async function pairWithTicket() {
  if (pairing) return;
  const ticket = $['pair-ticket-in'].value.trim();
  if (!ticket) {
    setInputError('Paste the code the other device is showing.');
    return;
  }
  pairing = true;
  $['pair-connect'].disabled = true;
  setEnterStatus('Connecting…', false);
  try {
    const name = announcePaired(await invoke('accept_pairing_ticket', { ticket }));
    setEnterStatus('Paired with ' + name + '.', false);
    setTimeout(() => {
      if (pairingOpen()) closePairing();
    }, 900);
  } catch (e) {
    setEnterStatus('Pairing failed: ' + errText(e), true);
  } finally {
    pairing = false;
    $['pair-connect'].disabled = false;
  }
}

export async function pasteTicket() {
  try {
    const text = await navigator.clipboard.readText();
    if (text && text.trim()) {
      $['pair-ticket-in'].value = text.trim();
      onTicketInput();
    }
  } catch (e) {
    logQuiet('clipboard read failed', e);
    $['pair-ticket-in'].focus();
    showToast('Could not read the clipboard — paste into the field instead');
  }
}

export async function copyTicket() {
  if (!ticketSource) return;
  try {
    await navigator.clipboard.writeText(ticketSource);
    showToast('Code copied');
  } catch (e) {
    logQuiet('clipboard write failed', e);
    selectText($['pair-ticket-out']);
    showToast('Select the code and copy it manually');
  }
}

export function selectText(node) {
  if (typeof node.select === 'function') {
    node.focus();
    node.select();
    return;
  }
  const range = document.createRange();
  range.selectNodeContents(node);
  const sel = getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
}

// What the status line says when a scan ends in a failure: a scan the user
// cancelled is no error.
export function scanFailure(err) {
  if (errKind(err) === CANCELLED) return { text: 'Scan cancelled.', isError: false };
  return { text: 'QR scan failed: ' + errText(err), isError: true };
}

export async function scanTicketQr() {
  setEnterStatus('Opening scanner…', false);
  try {
    const scanner = await import('@vael/barcode-scanner');
    let perm = await scanner.checkPermissions();
    if (perm !== 'granted') {
      setEnterStatus('Requesting camera permission…', false);
      perm = await scanner.requestPermissions();
    }
    if (perm !== 'granted') {
      setEnterStatus('Camera permission denied — enable it in Android settings, then retry.', true);
      scanner.openAppSettings().catch((e) => logQuiet('openAppSettings failed', e));
      return;
    }
    state.scanning = true;
    const result = await scanner.scan({ windowed: false, formats: [scanner.Format.QRCode] });
    if (!result || !result.content) {
      setEnterStatus('No QR code detected — try again, or paste the code.', false);
      return;
    }
    $['pair-ticket-in'].value = result.content;
    onTicketInput();
    setEnterStatus('Code scanned. Check the fingerprint, then connect.', false);
  } catch (e) {
    logQuiet('QR scan failed', e);
    const { text, isError } = scanFailure(e);
    setEnterStatus(text, isError);
  } finally {
    state.scanning = false;
  }
}

export function backToChoose() {
  stopPairPolling();
  showGen++;
  setPairStep('choose');
  invoke('cancel_pairing').catch(() => {});
}

export function closePairing() {
  stopPairPolling();
  showGen++;
  $['pair-overlay'].hidden = true;
  $['pair-ticket-in'].value = '';
  setInputError(null);
  setEnterStatus('', false);
  forgetFingerprint();
  invoke('cancel_pairing').catch((e) => logQuiet('cancel pairing failed', e));
}
