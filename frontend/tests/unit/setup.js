import { afterEach, beforeEach, vi } from 'vitest';
import { cleanup } from '@testing-library/react';
import '../../dev/fake-bridge.js';

// Every test starts with a fresh fake shell and a quiet console whose lines
// are kept for the tests that check the page's diagnostics.
beforeEach(() => {
  window.vidmora = globalThis.VidmoraFakeBridge.create();
  const lines = [];
  globalThis.__consoleLines = lines;
  vi.spyOn(console, 'log').mockImplementation((...args) => lines.push(['log', ...args]));
  vi.spyOn(console, 'error').mockImplementation((...args) => lines.push(['error', ...args]));
});

afterEach(() => {
  cleanup();
  // React's own warnings (missing act, keys, updates after unmount) would
  // otherwise vanish into the quiet console.
  const warnings = globalThis.__consoleLines.filter(
    ([level, text]) => level === 'error' && String(text).startsWith('Warning'),
  );
  if (warnings.length > 0) throw new Error(`React warned: ${warnings[0][1]}`);
  vi.useRealTimers();
  delete window.vidmora;
});
