// Where each video was left, kept in the browser's localStorage under the server and the
// video's id, so a phone put down picks up where it was. Storage may be missing or refuse
// (private browsing, a full quota): then nothing is remembered and nothing fails.

// Below this nothing is offered: the start is as good a place as any.
export const RESUME_AFTER_SECONDS = 30;
// From this share on a video counts as watched: the credits are rarely sat through.
export const WATCHED_SHARE = 0.95;

const PREFIX = 'vidmora:position:';

export const positionKey = (server, id) => `${PREFIX}${server}\n${id}`;

// "0:40", "12:34", "1:02:03".
export function formatTime(seconds) {
  const whole = Math.max(0, Math.floor(seconds));
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export function isWatched(record) {
  return !!record && (record.watched === true || (record.duration > 0 && record.position >= record.duration * WATCHED_SHARE));
}

// The position to offer, or null: more than 30 s in and not yet watched.
export function resumeOffer(record) {
  if (!record || isWatched(record)) return null;
  return record.position > RESUME_AFTER_SECONDS ? record.position : null;
}

// What to keep after playing to `position` of `duration`; a video once watched stays so.
export function nextRecord(previous, position, duration) {
  const record = { position, duration: Number.isFinite(duration) ? duration : 0 };
  if (isWatched(record) || (previous?.watched && position <= RESUME_AFTER_SECONDS)) record.watched = true;
  return record;
}

function storage() {
  try {
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readRecord(server, id) {
  try {
    const text = storage()?.getItem(positionKey(server, id));
    if (!text) return null;
    const record = JSON.parse(text);
    return Number.isFinite(record?.position) ? record : null;
  } catch {
    return null;
  }
}

export function writeRecord(server, id, record) {
  try {
    storage()?.setItem(positionKey(server, id), JSON.stringify(record));
  } catch {
    // Full or refused: this position is not kept.
  }
}

// Positions are kept per server: two servers may each hold a "Film.mp4".
export const server = () => window.location.host;
