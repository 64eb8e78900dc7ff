// The camera scanner module. The desktop shell grants none of its commands,
// so every call here rejects with the shell's refusal (kind "denied").
import { invoke } from '@vael/shell';

export const Format = Object.freeze({ QRCode: 'QR_CODE' });

export function scan(options) {
  return invoke('plugin:barcode-scanner|scan', { ...(options || {}) });
}
export function cancel() {
  return invoke('plugin:barcode-scanner|cancel');
}
export function checkPermissions() {
  return invoke('plugin:barcode-scanner|check_permissions').then((r) => (r && r.camera) || r);
}
export function requestPermissions() {
  return invoke('plugin:barcode-scanner|request_permissions').then((r) => (r && r.camera) || r);
}
export function openAppSettings() {
  return invoke('plugin:barcode-scanner|open_app_settings');
}
export function vibrate(options) {
  return invoke('plugin:barcode-scanner|vibrate', { ...(options || {}) });
}
