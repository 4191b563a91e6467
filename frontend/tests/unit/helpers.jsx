import { StrictMode } from 'react';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { vi } from 'vitest';
import App from '../../src/App.jsx';

// Rendered as main.jsx renders it, StrictMode included, under fake timers so
// that the 300 ms poll and the 1 s tick are driven by the test.
export function renderApp(props = {}) {
  vi.useFakeTimers();
  const bridge = window.vidmora;
  const utils = render(
    <StrictMode>
      <App {...props} />
    </StrictMode>,
  );
  return { ...utils, bridge };
}

// Lets pending bridge answers and the state updates they cause land.
export async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

export async function advance(ms) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

// A drop may ask the back end (a lone path that is no video may be a folder), so it is
// awaited until its answers have landed.
export async function drop(paths) {
  act(() => {
    window.vidmora.drop(100, 100, paths);
  });
  await settle();
}

export function emit(name, value) {
  act(() => {
    window.vidmora.emit(name, value);
  });
}

export const startButton = () => screen.getByRole('button', { name: /^(Start|Converting)/ });

export async function clickAndSettle(element) {
  fireEvent.click(element);
  await settle();
}

// A chosen video and a started conversion whose Convert answered normally.
export async function startConversion(path = '/Movies/clip.mp4') {
  await drop([path]);
  await clickAndSettle(startButton());
}


export const byClass = (name) => document.querySelector(`.${name}`);
export const textOf = (name) => byClass(name)?.textContent ?? null;

// The screen's state as a person reads it: elapsed time shows in every state
// but idle, the success line only in done, the button's text in converting.
export function screenState() {
  if (startButton().textContent === 'Converting\u2026') return 'converting';
  if (byClass('status-done')) return 'done';
  if (byClass('elapsed-time')) return 'error';
  return 'idle';
}

// The page's console output in order, as [level, ...args].
export const consoleLines = () => globalThis.__consoleLines;
export const reactTexts = () => consoleLines().map(([, text]) => text);
