// The shell's script interface as a module: the same command call the
// injected global offers, for code that imports it.
import { bridge, errorText, rejection } from './support.js';

export function invoke(cmd, args) {
  const b = bridge();
  if (!b) return Promise.reject('command bridge unavailable');
  try {
    return b.invoke(cmd, args).catch((e) => { throw rejection(e); });
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

export function isAvailable() {
  return bridge() !== null;
}
