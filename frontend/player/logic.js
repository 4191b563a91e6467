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

// ---- What a video holds, and how this browser gets to play it ----
//
// `media` is /api/media's answer. `caps` is what the browser answered, asked through
// browserCaps() (stream.js): canPlay(type) is canPlayType's '' | 'maybe' | 'probably', mse(type)
// is MediaSource.isTypeSupported (null when there is no MediaSource at all), and airplay says
// the engine is Apple's own (Safari on a Mac, an iPad or an iPhone).

export const mediaUrl = (id) => `/api/media?id=${encodeURIComponent(id)}`;

// The codecs a browser always gets when it plays nothing of the file as it is.
export const TRANSCODED_CODECS = 'avc1.640028,mp4a.40.2';
const HLS_TYPE = 'application/vnd.apple.mpegurl';

// Files a browser may play as they are, by extension; the container is checked too, so a
// misnamed MPEG-TS is streamed.
const DIRECT = {
  mp4: { type: 'video/mp4', family: /mp4|mov/ },
  m4v: { type: 'video/mp4', family: /mp4|mov/ },
  mov: { type: 'video/mp4', family: /mp4|mov/ },
  webm: { type: 'video/webm', family: /webm|matroska/ },
};

const extensionOf = (id) => {
  const name = id.slice(id.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
};

// A BCP 47 tag for ffprobe's ISO 639-2 code ("eng" → "en", "ger" → "de"); '' for none.
export function languageTag(code) {
  const text = String(code ?? '').trim();
  if (!text || /^(und|zxx|mis|mul)$/i.test(text)) return '';
  try {
    return Intl.getCanonicalLocales(text)[0];
  } catch {
    return '';
  }
}

export function languageName(code) {
  const tag = languageTag(code);
  if (!tag) return '';
  try {
    const name = new Intl.DisplayNames(['en'], { type: 'language' }).of(tag);
    return name && name !== tag ? name : String(code);
  } catch {
    // Older Safari has no DisplayNames: the code is still better than nothing.
    return String(code);
  }
}

// "English · Director's commentary"; the title alone when the language is unknown.
export function streamLabel(entry, fallback) {
  const parts = [languageName(entry.language), entry.title].filter(Boolean);
  return parts.length ? parts.join(' · ') : fallback;
}

// The audio stream that plays first: the file's default, else its first; null for none.
export function defaultAudio(media) {
  const audio = media.audio ?? [];
  return (audio.find((a) => a.default) ?? audio[0])?.stream ?? null;
}

// The audio control's choices, the default first, then in the file's order.
export function audioChoices(media) {
  const first = defaultAudio(media);
  const audio = media.audio ?? [];
  const choices = audio.map((a, i) => ({ stream: a.stream, label: streamLabel(a, `Track ${i + 1}`) }));
  return [...choices.filter((c) => c.stream === first), ...choices.filter((c) => c.stream !== first)];
}

// The <track>s to offer and the subtitles that cannot be shown. The first default text one is
// on; without one, the sidecar .vtt (as the converter writes it), so today's files keep theirs.
export function subtitleTracks(media) {
  const entries = media.subtitles ?? [];
  const shown = entries
    .filter((s) => s.text && s.url)
    .map((s, i) => ({
      key: s.url,
      url: s.url,
      srclang: languageTag(s.language) || 'und',
      label: streamLabel(s, `Subtitles ${i + 1}`),
      isDefault: !!s.default,
      sidecarVtt: s.codec === 'webvtt' && !!s.file,
    }));
  const on = shown.find((s) => s.isDefault) ?? shown.find((s) => s.sidecarVtt) ?? null;
  const hidden = entries
    .filter((s) => !s.text)
    .map((s, i) => ({ label: streamLabel(s, `Subtitles ${i + 1}`), reason: (s.reason || 'they are not text').replace(/\.$/, '') }));
  return { tracks: shown.map(({ key, url, srclang, label }) => ({ key, url, srclang, label, on: on?.key === key })), hidden };
}

// How a stream is played where the file itself is not: 'native' (the browser's own HLS),
// 'hls.js' (through MediaSource), or null. Apple's engine plays HLS itself, HEVC and AC-3
// included; elsewhere hls.js is preferred, since the browser's answers to isTypeSupported
// then say exactly what it decodes. A native claim counts only as "probably", except where
// there is no MediaSource to try instead.
export function hlsEngine(caps) {
  const native = caps.canPlay(`${HLS_TYPE}; codecs="${TRANSCODED_CODECS}"`);
  const mse = caps.mse != null && caps.mse(`video/mp4; codecs="${TRANSCODED_CODECS}"`);
  if (native === 'probably' && (caps.airplay || !mse)) return 'native';
  if (mse) return 'hls.js';
  if (native || caps.canPlay(HLS_TYPE)) return 'native';
  return null;
}

// The ffprobe codec names, as master.m3u8 takes them, of the file's streams this browser plays
// as they are in fMP4.
export function playableCodecs(media, engine, caps) {
  const plays = (kind, codecString) => {
    const type = `${kind}/mp4; codecs="${codecString}"`;
    return engine === 'hls.js' ? !!caps.mse?.(type) : caps.canPlay(type) === 'probably';
  };
  const names = (streams, kind) => [
    ...new Set((streams ?? []).filter((s) => s.codecString && plays(kind, s.codecString)).map((s) => s.codec)),
  ];
  return { video: names(media.video, 'video'), audio: names(media.audio, 'audio') };
}

export function masterUrl(id, codecs, track) {
  const params = [`id=${encodeURIComponent(id)}`, `video=${codecs.video.join(',')}`, `audio=${codecs.audio.join(',')}`];
  if (track != null) params.push(`track=${track}`);
  return `/api/hls/master.m3u8?${params.join('&')}`;
}

// The file as it is, when its container and exact codecs get a "probably": the chosen audio
// track must be the one a browser plays by itself, the default.
function playsDirectly(media, id, caps, track) {
  const direct = DIRECT[extensionOf(id)];
  if (!direct || !direct.family.test(media.container ?? '')) return false;
  const video = media.video[0];
  const audio = (media.audio ?? []).find((a) => a.stream === track);
  if (!video.codecString || (audio && !audio.codecString)) return false;
  if (track !== defaultAudio(media)) return false;
  const codecs = [video.codecString, audio?.codecString].filter(Boolean).join(',');
  return caps.canPlay(`${direct.type}; codecs="${codecs}"`) === 'probably';
}

// { kind: 'direct', url } | { kind: 'hls', engine, url } | { kind: 'none', why }.
// `streamOnly` skips the file as it is (after it failed to play).
export function choosePlayback(media, id, caps, { track = defaultAudio(media), streamOnly = false } = {}) {
  if (!media.video?.length) {
    return {
      kind: 'none',
      why: media.audio?.length ? 'This file holds only sound, no picture.' : 'This file holds no picture and no sound.',
    };
  }
  if (!streamOnly && playsDirectly(media, id, caps, track)) return { kind: 'direct', url: videoUrl(id) };
  const engine = hlsEngine(caps);
  if (!engine) return { kind: 'none', why: 'This browser can play neither this file nor a stream of it (no HLS, no Media Source).' };
  return { kind: 'hls', engine, url: masterUrl(id, playableCodecs(media, engine, caps), track) };
}

// What the server does to the streams, from the plan tokens in the master playlist's URLs
// ("v0c.a1t", or "v0c.a-" beside a sound rendition "v-.a1t"):
// { video: 'copied' | 'converted', audio: 'copied' | 'converted' | 'none' } or null.
export function planOf(playlist) {
  const tokens = [...playlist.matchAll(/[?&]plan=([^&\s"]+)/g)].map((m) => m[1]);
  const video = tokens.map((t) => /(?:^|\.)v\d+([ct])/.exec(t)?.[1]).find(Boolean);
  const audio = tokens.map((t) => /(?:^|\.)a\d+([ct])/.exec(t)?.[1]).find(Boolean);
  if (!video || !tokens.some((t) => /(?:^|\.)a(?:\d+[ct]|-)/.test(t))) return null;
  const how = (c) => (c === 'c' ? 'copied' : 'converted');
  return { video: how(video), audio: audio ? how(audio) : 'none' };
}

export function planNote(plan) {
  if (!plan) return 'Streamed for this browser.';
  if (plan.video === 'copied' && plan.audio !== 'converted') return 'Streamed for this browser as it is, without converting.';
  const picture = plan.video === 'converted' ? 'picture converted to H.264' : 'picture as it is';
  const sound = { copied: 'sound as it is', converted: 'sound converted to AAC', none: 'no sound' }[plan.audio];
  return `Streamed for this browser: ${picture}, ${sound}.`;
}
