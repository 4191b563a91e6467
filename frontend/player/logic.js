// Pure helpers of the player page: where the user is (kept in the address), the server's
// URLs, the breadcrumb trail and which subtitle file goes with a video.
//
// A folder is named as the listing names it ("" for the library, "/Movies/Kids" below it);
// a video by its listing id ("Movies/Kids/film.mp4").

// "/" stays readable in the address; everything else the query could misread is escaped,
// "+" included, which form decoding would turn into a space.
const encodeParam = (text) => encodeURIComponent(text).replace(/%2F/g, '/');

export function normaliseFolder(folder) {
  const parts = String(folder ?? '').split('/').filter((part) => part !== '');
  return parts.length ? `/${parts.join('/')}` : '';
}

export function folderOfVideo(id) {
  const slash = id.lastIndexOf('/');
  return slash < 0 ? '' : normaliseFolder(id.slice(0, slash));
}

// { folder, video }: video is null in a folder's view.
export function readLocation(search) {
  const params = new URLSearchParams(search);
  const video = params.get('video');
  if (video) return { folder: folderOfVideo(video), video };
  return { folder: normaliseFolder(params.get('folder')), video: null };
}

export function folderHref(folder) {
  const clean = normaliseFolder(folder);
  return clean ? `/?folder=${encodeParam(clean)}` : '/';
}

export const videoHref = (id) => `/?video=${encodeParam(id)}`;

export function filesUrl(folder) {
  const clean = normaliseFolder(folder);
  return clean ? `/api/files?path=${encodeURIComponent(clean)}` : '/api/files';
}

export const videoUrl = (id) => `/api/video?id=${encodeURIComponent(id)}`;
export const vttUrl = (id) => `/api/vtt?id=${encodeURIComponent(id)}`;
export const posterUrl = (id) => `/api/poster?id=${encodeURIComponent(id)}`;
export const STATUS_URL = '/player/status';

export function folderName(folder) {
  const clean = normaliseFolder(folder);
  return clean ? clean.slice(clean.lastIndexOf('/') + 1) : 'Library';
}

export function parentFolder(folder) {
  const clean = normaliseFolder(folder);
  return clean.slice(0, clean.lastIndexOf('/'));
}

// The library first, the folder itself last.
export function breadcrumbs(folder) {
  const parts = normaliseFolder(folder).split('/').filter(Boolean);
  const trail = [{ name: 'Library', folder: '' }];
  parts.forEach((name, i) => trail.push({ name, folder: `/${parts.slice(0, i + 1).join('/')}` }));
  return trail;
}

export function baseName(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// The WebVTT file of the same folder whose name is the video's with ".vtt" in place of its
// extension, as the converter writes it.
export function subtitleFor(video, vtts) {
  const base = baseName(video.name);
  return (
    (vtts ?? []).find((vtt) => vtt.name.toLowerCase().endsWith('.vtt') && baseName(vtt.name) === base) ?? null
  );
}

export const isEmptyListing = (listing) => listing.folders.length === 0 && listing.videos.length === 0;

// A plain left click on one of the page's own links is handled in place; anything else
// (a new tab, a download) is left to the browser.
export function isPlainClick(event) {
  return event.button === 0 && !event.metaKey && !event.ctrlKey && !event.shiftKey && !event.altKey;
}
