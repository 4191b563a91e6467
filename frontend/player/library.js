// The player's talks with the media server. Every outcome is a plain value with a `kind`;
// nothing here throws.
import { STATUS_URL, filesUrl, isEmptyListing, mediaUrl, videoUrl } from './logic.js';

// The server's own {"error"} text, or null when the body is not one.
async function serverError(response) {
  try {
    const body = await response.json();
    if (body && typeof body.error === 'string') return body.error;
  } catch {
    // Not the server's JSON error.
  }
  return null;
}

async function errorText(response) {
  return (await serverError(response)) ?? `HTTP ${response.status}`;
}

// "ready", "not-configured" or "missing"; "ready" when the server cannot say, so an empty
// folder is then shown as empty.
export async function mediaFolderState(fetchFn) {
  try {
    const response = await fetchFn(STATUS_URL, { cache: 'no-store' });
    if (!response.ok) return 'ready';
    const body = await response.json();
    return body?.mediaFolder ?? 'ready';
  } catch {
    return 'ready';
  }
}

// { kind: 'listing', listing } | 'not-configured' | 'media-missing' | 'folder-gone' |
// 'unreachable' | { kind: 'failed', message }.
export async function loadFolder(folder, fetchFn) {
  let response;
  try {
    response = await fetchFn(filesUrl(folder), { cache: 'no-store' });
  } catch {
    return { kind: 'unreachable' };
  }
  if (response.status === 404) return { kind: 'folder-gone' };
  if (!response.ok) return { kind: 'failed', message: await errorText(response) };
  let listing;
  try {
    listing = await response.json();
  } catch {
    return { kind: 'failed', message: 'the server sent a listing that is not JSON' };
  }
  // The listing answers "no folder set" and "folder gone" with an empty listing too.
  if (isEmptyListing(listing)) {
    const media = await mediaFolderState(fetchFn);
    if (media === 'not-configured') return { kind: 'not-configured' };
    if (media === 'missing') return { kind: 'media-missing' };
  }
  return { kind: 'listing', listing };
}

// Why a video would not play: 'gone', 'not-configured', 'present' (the server has it, so the
// browser could not play it), 'failed' (the server refused) or 'unreachable'.
export async function probeVideo(id, fetchFn) {
  let response;
  try {
    response = await fetchFn(videoUrl(id), { headers: { Range: 'bytes=0-0' }, cache: 'no-store' });
  } catch {
    return 'unreachable';
  }
  if (response.status === 404) {
    return (await errorText(response)) === 'media folder not configured' ? 'not-configured' : 'gone';
  }
  response.body?.cancel?.().catch(() => {});
  return response.ok ? 'present' : 'failed';
}

// What /api/media says of a video: { kind: 'media', media } | 'gone' | 'not-configured' |
// 'unreachable' | { kind: 'unplayable', why } (the server's reason, e.g. a broken file) |
// 'legacy' (a server without the endpoint: the file is played as it is, as it always was).
export async function loadMedia(id, fetchFn) {
  let response;
  try {
    response = await fetchFn(mediaUrl(id), { cache: 'no-store' });
  } catch {
    return { kind: 'unreachable' };
  }
  if (response.ok) {
    try {
      return { kind: 'media', media: await response.json() };
    } catch {
      return { kind: 'unplayable', why: 'the server described this video in a form the page does not read' };
    }
  }
  const error = await serverError(response);
  if (error === 'file not found') return { kind: 'gone' };
  if (error === 'media folder not configured') return { kind: 'not-configured' };
  if (error == null) return response.status === 404 ? { kind: 'legacy' } : { kind: 'unplayable', why: `HTTP ${response.status}` };
  return { kind: 'unplayable', why: error };
}

// The master playlist, asked for before a player gets its address, so the server's refusal
// ("no video stream", "audio track not found") reaches the viewer as it is:
// { kind: 'playlist', text } | 'unreachable' | { kind: 'refused', status, why }.
export async function loadPlaylist(url, fetchFn) {
  let response;
  try {
    response = await fetchFn(url, { cache: 'no-store' });
  } catch {
    return { kind: 'unreachable' };
  }
  if (!response.ok) return { kind: 'refused', status: response.status, why: await errorText(response) };
  return { kind: 'playlist', text: await response.text() };
}
