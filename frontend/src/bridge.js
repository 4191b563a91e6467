// The only place that knows how the desktop shell exposes the back end.
// Another shell (or a test) swaps this module or the global it reads.

const NO_BRIDGE = 'back end bridge not available';

function shell() {
  return typeof window !== 'undefined' ? window.vidmora : undefined;
}

// Rejections carry plain text, as the shell delivers them.
export function call(method, ...args) {
  const b = shell();
  if (!b) return Promise.reject(NO_BRIDGE);
  try {
    return Promise.resolve(b.call(method, ...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

export function on(name, cb) {
  shell()?.on(name, cb);
}

// Removes every callback of the name.
export function off(name) {
  shell()?.off(name);
}

export function onFileDrop(cb) {
  shell()?.onFileDrop(cb);
}

export function offFileDrop() {
  shell()?.offFileDrop();
}
