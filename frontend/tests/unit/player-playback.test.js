// How the player page plays a video: the file as it is, the browser's own HLS, hls.js or
// nothing (and why), which codecs it asks the server to copy, and the tracks it offers.
import { describe, expect, it } from 'vitest';
import {
  audioChoices,
  choosePlayback,
  hlsEngine,
  languageName,
  planNote,
  planOf,
  playableCodecs,
  subtitleTracks,
} from '../../player/logic.js';
import { loadMedia, loadPlaylist } from '../../player/library.js';
import { fakeFetch } from './fake-fetch.js';

const H264 = { stream: 0, codec: 'h264', codecString: 'avc1.640028' };
const HEVC = { stream: 0, codec: 'hevc', codecString: 'hvc1.1.6.L93.B0' };
const MPEG4 = { stream: 0, codec: 'mpeg4', codecString: '' };
const AAC = { stream: 1, codec: 'aac', codecString: 'mp4a.40.2', default: true, language: 'eng', title: '' };
const AC3 = { stream: 1, codec: 'ac3', codecString: 'ac-3', default: true, language: 'eng', title: 'Surround 5.1' };
const PCM = { stream: 1, codec: 'pcm_s16le', codecString: '', default: true };
const MP4 = 'mov,mp4,m4a,3gp,3g2,mj2';
const MKV = 'matroska,webm';
const media = (container, video, audio = [], subtitles = []) => ({ container, video, audio, subtitles });

// What the browsers answered when asked (Debian 12: Chromium 156 and WebKitGTK 2.4x with
// GStreamer); Safari's answers as Apple documents them.
const CHROMIUM = {
  canPlay: (type) => {
    if (type.startsWith('application/vnd.apple.mpegurl')) return type.includes('codecs') ? 'probably' : 'maybe';
    return /hvc1|ac-3|ec-3|^video\/x-msvideo/.test(type) ? '' : 'probably';
  },
  mse: (type) => !/hvc1|ac-3|ec-3/.test(type),
  airplay: false,
};
const WEBKITGTK = { canPlay: (type) => (type.startsWith('application/vnd.apple.mpegurl') ? '' : 'probably'), mse: () => true, airplay: false };
const SAFARI = { canPlay: (type) => (type.startsWith('application/vnd.apple.mpegurl') && !type.includes('codecs') ? 'maybe' : 'probably'), mse: () => true, airplay: true };
const OLD_IPHONE = { canPlay: (type) => (type.startsWith('application/vnd.apple.mpegurl') ? 'maybe' : 'probably'), mse: null, airplay: true };
const NOTHING = { canPlay: () => '', mse: null, airplay: false };

describe('choosing how a video plays', () => {
  const master = (query) => `/api/hls/master.m3u8?id=M%2Ff.x&${query}`;
  it.each([
    ['an MP4 of H.264 and AAC plays as it is', 'M/f.mp4', media(MP4, [H264], [AAC]), CHROMIUM, { kind: 'direct', url: '/api/video?id=M%2Ff.mp4' }],
    ['a MOV the browser plays, as it is', 'M/f.MOV', media(MP4, [H264], [AAC]), CHROMIUM, { kind: 'direct', url: '/api/video?id=M%2Ff.MOV' }],
    ['an MKV is streamed even when its codecs would play', 'M/f.x', media(MKV, [H264], [AAC]), CHROMIUM,
      { kind: 'hls', engine: 'hls.js', url: master('video=h264&audio=aac&track=1') }],
    ['AC-3 in Chromium: picture copied, sound converted', 'M/f.x', media(MKV, [H264], [AC3]), CHROMIUM,
      { kind: 'hls', engine: 'hls.js', url: master('video=h264&audio=&track=1') }],
    ['an MP4 with AC-3 is streamed, not played silent', 'M/f.x', media(MP4, [H264], [AC3]), CHROMIUM,
      { kind: 'hls', engine: 'hls.js', url: master('video=h264&audio=&track=1') }],
    ['HEVC in Chromium is converted', 'M/f.x', media(MKV, [HEVC], [AAC]), CHROMIUM,
      { kind: 'hls', engine: 'hls.js', url: master('video=&audio=aac&track=1') }],
    ['WebKitGTK decodes HEVC and AC-3 itself: all copied through hls.js', 'M/f.x', media(MKV, [HEVC], [AC3]), WEBKITGTK,
      { kind: 'hls', engine: 'hls.js', url: master('video=hevc&audio=ac3&track=1') }],
    ['Safari streams natively, copying what it plays', 'M/f.x', media(MKV, [HEVC], [AC3]), SAFARI,
      { kind: 'hls', engine: 'native', url: master('video=hevc&audio=ac3&track=1') }],
    ['an iPhone without MediaSource takes the native "maybe"', 'M/f.x', media(MKV, [MPEG4], [PCM]), OLD_IPHONE,
      { kind: 'hls', engine: 'native', url: master('video=&audio=&track=1') }],
    ['a camera MOV with PCM sound is streamed', 'M/f.mov', media(MP4, [H264], [PCM]), CHROMIUM,
      { kind: 'hls', engine: 'hls.js', url: '/api/hls/master.m3u8?id=M%2Ff.mov&video=h264&audio=&track=1' }],
    ['a misnamed MPEG-TS is streamed', 'M/f.x', media('mpegts', [H264], [AAC]), CHROMIUM,
      { kind: 'hls', engine: 'hls.js', url: master('video=h264&audio=aac&track=1') }],
    ['a silent film has no track', 'M/f.x', media(MKV, [H264]), CHROMIUM, { kind: 'hls', engine: 'hls.js', url: master('video=h264&audio=') }],
    ['sound only', 'M/f.mp4', media(MP4, [], [AAC]), CHROMIUM, { kind: 'none', why: 'This file holds only sound, no picture.' }],
    ['neither picture nor sound', 'M/f.mp4', media(MP4, []), CHROMIUM, { kind: 'none', why: 'This file holds no picture and no sound.' }],
    ['a browser with no way to stream', 'M/f.x', media(MKV, [H264], [AAC]), NOTHING,
      { kind: 'none', why: 'This browser can play neither this file nor a stream of it (no HLS, no Media Source).' }],
  ])('%s', (_, id, m, caps, expected) => {
    expect(choosePlayback(m, id, caps)).toEqual(expected);
  });

  it('streams an MP4 once another sound track than the default is chosen, or after it failed as it is', () => {
    const second = { ...AAC, stream: 2, default: false, language: 'ger' };
    const m = media(MP4, [H264], [AAC, second]);
    expect(choosePlayback(m, 'M/f.mp4', CHROMIUM).kind).toBe('direct');
    expect(choosePlayback(m, 'M/f.mp4', CHROMIUM, { track: 2 }).url).toBe('/api/hls/master.m3u8?id=M%2Ff.mp4&video=h264&audio=aac&track=2');
    expect(choosePlayback(m, 'M/f.mp4', CHROMIUM, { streamOnly: true }).kind).toBe('hls');
  });

  it('asks MediaSource for hls.js and canPlayType "probably" for the native player, with the exact codec strings', () => {
    const asked = [];
    const caps = { canPlay: (t) => (asked.push(t), 'maybe'), mse: (t) => (asked.push(t), false), airplay: false };
    const m = media(MKV, [H264, { ...HEVC, stream: 3 }], [AC3]);
    expect(playableCodecs(m, 'native', caps)).toEqual({ video: [], audio: [] });
    expect(playableCodecs(m, 'hls.js', caps)).toEqual({ video: [], audio: [] });
    expect(asked).toEqual([
      'video/mp4; codecs="avc1.640028"', 'video/mp4; codecs="hvc1.1.6.L93.B0"', 'audio/mp4; codecs="ac-3"',
      'video/mp4; codecs="avc1.640028"', 'video/mp4; codecs="hvc1.1.6.L93.B0"', 'audio/mp4; codecs="ac-3"',
    ]);
    expect(playableCodecs(media(MKV, [H264], [AAC, { ...AAC, stream: 2 }]), 'hls.js', CHROMIUM)).toEqual({ video: ['h264'], audio: ['aac'] });
  });

  it.each([
    ['Chromium, which claims HLS too, goes through hls.js', CHROMIUM, 'hls.js'],
    ['WebKitGTK has no HLS of its own', WEBKITGTK, 'hls.js'],
    ['Safari plays HLS itself', SAFARI, 'native'],
    ['an old iPhone has nothing else', OLD_IPHONE, 'native'],
    ['nothing to stream with', NOTHING, null],
  ])('%s', (_, caps, engine) => {
    expect(hlsEngine(caps)).toBe(engine);
  });
});

describe('tracks', () => {
  it('offers the sound tracks by language and title, the default first', () => {
    const m = media(MKV, [H264], [
      { stream: 1, language: 'ger', title: '', default: false },
      { stream: 2, language: 'eng', title: 'Surround 5.1', default: true },
      { stream: 3, language: 'und', title: 'Commentary', default: false },
      { stream: 4, language: '', title: '', default: false },
    ]);
    expect(audioChoices(m)).toEqual([
      { stream: 2, label: 'English · Surround 5.1' },
      { stream: 1, label: 'German' },
      { stream: 3, label: 'Commentary' },
      { stream: 4, label: 'Track 4' },
    ]);
    // Without a default, the first plays first.
    expect(audioChoices(media(MKV, [H264], [{ stream: 5, language: 'fre' }, { stream: 6, language: 'jpn' }]))[0]).toEqual({ stream: 5, label: 'French' });
  });

  const sub = (fields) => ({ codec: 'subrip', language: '', title: '', default: false, forced: false, text: true, ...fields });
  it.each([
    ['the first default text stream is on', [sub({ stream: 2, url: 'u2' }), sub({ stream: 3, url: 'u3', default: true }), sub({ stream: 4, url: 'u4', default: true })], 'u3'],
    ['else the sidecar .vtt the converter wrote', [sub({ stream: 2, url: 'u2' }), sub({ file: 'M/f.srt', url: 'srt' }), sub({ file: 'M/f.vtt', codec: 'webvtt', url: 'vtt' })], 'vtt'],
    ['else none', [sub({ stream: 2, url: 'u2' }), sub({ file: 'M/f.srt', url: 'srt' })], null],
    ['a default picture stream turns nothing on', [sub({ stream: 2, text: false, default: true, codec: 'hdmv_pgs_subtitle', reason: 'r' }), sub({ stream: 3, url: 'u3' })], null],
  ])('%s', (_, subtitles, on) => {
    const { tracks } = subtitleTracks(media(MKV, [H264], [], subtitles));
    expect(tracks.filter((t) => t.on).map((t) => t.url)).toEqual(on ? [on] : []);
  });

  it('labels each track, tags its language, and lists picture subtitles with the reason', () => {
    const { tracks, hidden } = subtitleTracks(media(MKV, [H264], [], [
      sub({ stream: 2, language: 'eng', title: 'SDH', url: '/api/subtitles?id=M%2Ff.mkv&stream=2' }),
      sub({ stream: 3, codec: 'hdmv_pgs_subtitle', language: 'ger', text: false, reason: 'picture subtitles (PGS) cannot be shown as text.' }),
      sub({ file: 'M/f.srt', title: 'f.srt', url: '/api/subtitles?id=M%2Ff.srt' }),
      sub({ stream: 5, codec: 'dvd_subtitle', text: false }),
    ]));
    expect(tracks).toEqual([
      { key: '/api/subtitles?id=M%2Ff.mkv&stream=2', url: '/api/subtitles?id=M%2Ff.mkv&stream=2', srclang: 'en', label: 'English · SDH', on: false },
      { key: '/api/subtitles?id=M%2Ff.srt', url: '/api/subtitles?id=M%2Ff.srt', srclang: 'und', label: 'f.srt', on: false },
    ]);
    expect(hidden).toEqual([
      { label: 'German', reason: 'picture subtitles (PGS) cannot be shown as text' },
      { label: 'Subtitles 2', reason: 'they are not text' },
    ]);
  });

  it.each([['eng', 'English'], ['ger', 'German'], ['pt-BR', 'Brazilian Portuguese'], ['und', ''], ['', ''], ['x!', '']])('names %j as %j', (code, name) => {
    expect(languageName(code)).toBe(name);
  });
});

describe('what the server does to the streams', () => {
  it.each([
    ['media.m3u8?id=a&plan=v0c.a1c', { video: 'copied', audio: 'copied' }, 'Streamed for this browser as it is, without converting.'],
    ['media.m3u8?id=a&plan=v0c.a1t', { video: 'copied', audio: 'converted' }, 'Streamed for this browser: picture as it is, sound converted to AAC.'],
    ['media.m3u8?id=a&plan=v0t.a2c', { video: 'converted', audio: 'copied' }, 'Streamed for this browser: picture converted to H.264, sound as it is.'],
    ['media.m3u8?id=a&plan=v0t.a-', { video: 'converted', audio: 'none' }, 'Streamed for this browser: picture converted to H.264, no sound.'],
    ['media.m3u8?id=a&plan=v0c.a-', { video: 'copied', audio: 'none' }, 'Streamed for this browser as it is, without converting.'],
    [
      '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="sound",NAME="eng",URI="media.m3u8?id=a&plan=v-.a1t"\nmedia.m3u8?id=a&plan=v0c.a-',
      { video: 'copied', audio: 'converted' },
      'Streamed for this browser: picture as it is, sound converted to AAC.',
    ],
    ['media.m3u8?id=a&plan=nonsense', null, 'Streamed for this browser.'],
    ['#EXTM3U', null, 'Streamed for this browser.'],
  ])('%s', (playlist, plan, note) => {
    const text = `#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n${playlist}\n`;
    expect(planOf(text)).toEqual(plan);
    expect(planNote(planOf(text))).toBe(note);
  });
});

describe('asking the server', () => {
  it.each([
    ['a description', [200, { video: [] }], { kind: 'media', media: { video: [] } }],
    ['a broken file', [422, { error: 'not a playable video: Invalid data found' }], { kind: 'unplayable', why: 'not a playable video: Invalid data found' }],
    ['a file gone', [404, { error: 'file not found' }], { kind: 'gone' }],
    ['no media folder', [404, { error: 'media folder not configured' }], { kind: 'not-configured' }],
    ['a server without the endpoint', [404, '404 page not found'], { kind: 'legacy' }],
    ['a server failing without JSON', [502, 'Bad gateway'], { kind: 'unplayable', why: 'HTTP 502' }],
    ['a description that is not JSON', [200, '{'], { kind: 'unplayable', why: 'the server described this video in a form the page does not read' }],
  ])('reads /api/media: %s', async (_, answer, expected) => {
    const { fetchFn, seen } = fakeFetch({ '/api/media': answer });
    expect(await loadMedia('M/a b.mkv', fetchFn)).toEqual(expected);
    expect(seen[0].url).toBe('/api/media?id=M%2Fa%20b.mkv');
  });

  it('reads a master playlist, a refusal and silence', async () => {
    const url = '/api/hls/master.m3u8?id=a';
    expect(await loadPlaylist(url, fakeFetch({ [url]: [200, '#EXTM3U\n'] }).fetchFn)).toEqual({ kind: 'playlist', text: '#EXTM3U\n' });
    expect(await loadPlaylist(url, fakeFetch({ [url]: [404, { error: 'audio track not found' }] }).fetchFn)).toEqual({
      kind: 'refused', status: 404, why: 'audio track not found',
    });
    expect(await loadPlaylist(url, fakeFetch({}).fetchFn)).toEqual({ kind: 'unreachable' });
  });
});
