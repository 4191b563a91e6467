export const VIDEO_EXTENSIONS = [
  '.mp4', '.mkv', '.mov', '.avi', '.webm', '.wmv', '.flv', '.m4v', '.mpeg', '.mpg',
  '.ts', '.m2ts', '.mts', '.3gp', '.ogv', '.vob',
];

// How people write each format; ".mpg" is MPEG again, so the lists people read name it once.
const FORMAT_NAMES = { '.webm': 'WebM', '.mpg': null };

export const VIDEO_FORMAT_NAMES = VIDEO_EXTENSIONS.filter((ext) => FORMAT_NAMES[ext] !== null).map(
  (ext) => FORMAT_NAMES[ext] ?? ext.slice(1).toUpperCase(),
);

export const DROP_MESSAGE = `Please drop a video file (${VIDEO_FORMAT_NAMES.join(', ')})`;

// Taken from the last "." anywhere in the path, folders included; a path
// without a dot yields its last character, which never matches.
export function extensionOf(path) {
  return path.slice(path.lastIndexOf('.')).toLowerCase();
}

// Entries that are not text (a shell bug, not a user's doing) are skipped
// rather than allowed to throw inside the drop callback.
export function firstVideoPath(paths) {
  return paths.find((p) => typeof p === 'string' && VIDEO_EXTENSIONS.includes(extensionOf(p)));
}

export function fileNameOf(path) {
  if (!path) return '';
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1];
}

// NaN means "no number": such values are ignored, not shown as 0.
export function toPercent(value) {
  const n = typeof value === 'number' ? value : Number(value);
  if (Number.isNaN(n)) return NaN;
  return Math.min(100, Math.max(0, n));
}

// Math.round sends halves upward, which is the rounding the text wants.
export function percentText(percent) {
  return `${Math.round(percent)}%`;
}

const twoDigits = (n) => String(n).padStart(2, '0');

export function formatElapsed(totalSeconds) {
  const hours = Math.floor(totalSeconds / 3600);
  const minutes = Math.floor((totalSeconds % 3600) / 60);
  const seconds = totalSeconds % 60;
  if (hours > 0) return `${hours}:${twoDigits(minutes)}:${twoDigits(seconds)}`;
  return `${minutes}:${twoDigits(seconds)}`;
}

// The shell rejects with plain text; only Error-like values carry a message.
export function messageOf(value) {
  return value?.message ? String(value.message) : '';
}
