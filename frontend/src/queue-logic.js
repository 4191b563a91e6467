import { fileNameOf, formatElapsed } from './convert-logic.js';

// The estimate jumps about while ffmpeg warms up, so it is kept back this long.
export const TIME_LEFT_AFTER_SECONDS = 5;

export const isActive = (row) => row.state === 'waiting' || row.state === 'converting';

// Rounded the way people say it: exact minutes under an hour, five-minute steps above.
export function timeLeftText(remainingSeconds, elapsedSeconds) {
  if (typeof remainingSeconds !== 'number' || !Number.isFinite(remainingSeconds)) return '';
  if (!(elapsedSeconds >= TIME_LEFT_AFTER_SECONDS)) return '';
  if (remainingSeconds < 60) return 'less than a minute left';
  const minutes = Math.round(remainingSeconds / 60);
  if (minutes < 60) return `about ${minutes} min left`;
  const total = Math.round(remainingSeconds / 300) * 5;
  const hours = Math.floor(total / 60);
  const rest = total % 60;
  return rest === 0 ? `about ${hours} h left` : `about ${hours} h ${rest} min left`;
}

// A finished run's length: "3 s", "4 min 12 s", "1 h 5 min".
export function durationText(seconds) {
  const s = Math.round(Number(seconds) || 0);
  if (s < 1) return 'under 1 s';
  if (s < 60) return `${s} s`;
  if (s < 3600) {
    const rest = s % 60;
    return rest === 0 ? `${Math.floor(s / 60)} min` : `${Math.floor(s / 60)} min ${rest} s`;
  }
  const minutes = Math.floor((s % 3600) / 60);
  return minutes === 0 ? `${Math.floor(s / 3600)} h` : `${Math.floor(s / 3600)} h ${minutes} min`;
}

export function firstLine(text) {
  const s = String(text ?? '');
  const end = s.indexOf('\n');
  return end < 0 ? s : s.slice(0, end);
}

// The one line a row shows after its name.
export function rowStateText(row) {
  switch (row.state) {
    case 'waiting':
      return 'waiting';
    case 'converting': {
      const elapsed = Math.floor(Number(row.elapsed_seconds) || 0);
      const parts = [`${Math.round(Number(row.progress) || 0)} %`, formatElapsed(elapsed)];
      const left = timeLeftText(row.remaining_seconds, elapsed);
      if (left) parts.push(left);
      return parts.join(' \u00B7 ');
    }
    case 'done': {
      const how = row.copied ? 'copied' : 'encoded';
      return `${how} in ${durationText(row.elapsed_seconds)}`;
    }
    case 'failed':
      return firstLine(row.error) || 'failed';
    case 'cancelled':
      return 'cancelled';
    default:
      return String(row.state ?? '');
  }
}

export const outputNameOf = (row) => fileNameOf(row.video_path || '');

// Anything but a list (an older back end, a shell bug) counts as an empty queue.
export function rowsOf(value) {
  return Array.isArray(value) ? value.filter((r) => r !== null && typeof r === 'object') : [];
}
