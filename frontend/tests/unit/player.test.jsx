import { StrictMode } from 'react';
import { act, configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import Player from '../../player/Player.jsx';
import { attachHls } from '../../player/stream.js';
import { fakeFetch } from './fake-fetch.js';

// hls.js itself needs a real browser (tests/player); here the page's use of it is watched.
vi.mock('../../player/stream.js', async (actual) => ({ ...(await actual()), attachHls: vi.fn() }));

// Generous limits: other builds share the machine, and only a fault takes this long.
configure({ asyncUtilTimeout: 10_000 });
vi.setConfig({ testTimeout: 60_000 });

const EMPTY = { parentPath: null, folders: [], videos: [], vtts: [] };
const ROOT = { ...EMPTY, folders: [{ id: '/Holiday & Co', name: 'Holiday & Co' }] };
const HOLIDAY = {
  parentPath: '',
  folders: [],
  videos: [
    { id: 'Holiday & Co/Beach + sun.mp4', name: 'Beach + sun.mp4', path: '/m/Holiday & Co/Beach + sun.mp4' },
    { id: 'Holiday & Co/Quiet.mp4', name: 'Quiet.mp4', path: '/m/Holiday & Co/Quiet.mp4' },
  ],
  vtts: [{ id: 'Holiday & Co/Beach + sun.vtt', name: 'Beach + sun.vtt', path: '/m/Holiday & Co/Beach + sun.vtt' }],
};
const MP4 = {
  container: 'mov,mp4,m4a,3gp,3g2,mj2',
  video: [{ stream: 0, codec: 'h264', codecString: 'avc1.640028' }],
  audio: [{ stream: 1, codec: 'aac', codecString: 'mp4a.40.2', default: true, language: 'und' }],
  subtitles: [],
};
const BEACH_MEDIA = {
  ...MP4,
  subtitles: [
    {
      file: 'Holiday & Co/Beach + sun.vtt',
      codec: 'webvtt',
      language: '',
      title: 'Beach + sun.vtt',
      default: false,
      text: true,
      url: '/api/vtt?id=Holiday%20%26%20Co%2FBeach%20%2B%20sun.vtt',
    },
  ],
};
const LIBRARY = {
  '/api/files': [200, ROOT],
  '/api/files?path=%2FHoliday%20%26%20Co': [200, HOLIDAY],
  '/player/status': [200, { mediaFolder: 'ready' }],
  '/api/media?id=Holiday%20%26%20Co%2FBeach%20%2B%20sun.mp4': [200, BEACH_MEDIA],
  '/api/media?id=Holiday%20%26%20Co%2FQuiet.mp4': [200, MP4],
};
// A browser that plays H.264 and AAC, not AC-3, and streams through MediaSource.
const CAPS = {
  canPlay: (type) => (/ac-3/.test(type) || type.startsWith('application/vnd.apple') ? '' : 'probably'),
  mse: (type) => !/ac-3/.test(type),
  airplay: false,
};

function renderAt(search, routes = LIBRARY, caps = CAPS) {
  window.history.replaceState(null, '', `/${search}`);
  const fake = fakeFetch(routes);
  render(
    <StrictMode>
      <Player fetchFn={fake.fetchFn} caps={caps} />
    </StrictMode>,
  );
  return fake;
}

// Blank or not between the parts depends on how the engine lays the row out.
const WITH_SUBTITLES = /^Beach \+ sun\.mp4 ?with subtitles$/;
const heading = () => screen.getByRole('heading', { level: 1 });

beforeEach(() => {
  window.history.replaceState(null, '', '/');
  attachHls.mockReset();
});

describe('browsing', () => {
  it('walks into a folder, plays a video with its subtitles on, and comes back', async () => {
    renderAt('');
    fireEvent.click(await screen.findByRole('link', { name: 'Holiday & Co' }));
    expect(decodeURIComponent(window.location.search)).toBe('?folder=/Holiday & Co');
    await screen.findByRole('link', { name: WITH_SUBTITLES });
    expect(heading()).toHaveProperty('textContent', 'Holiday & Co');
    expect(document.activeElement).toBe(heading());
    expect(screen.getByRole('link', { name: 'Quiet.mp4' })).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Up to Library' }).getAttribute('href')).toBe('/');

    fireEvent.click(screen.getByRole('link', { name: WITH_SUBTITLES }));
    const video = await waitFor(() => {
      const v = document.querySelector('video');
      expect(v).not.toBeNull();
      return v;
    });
    expect(video.getAttribute('src')).toBe('/api/video?id=Holiday%20%26%20Co%2FBeach%20%2B%20sun.mp4');
    expect(video.hasAttribute('controls') && video.hasAttribute('playsinline')).toBe(true);
    const track = video.querySelector('track');
    expect(track.getAttribute('src')).toBe('/api/vtt?id=Holiday%20%26%20Co%2FBeach%20%2B%20sun.vtt');
    expect(track.getAttribute('kind')).toBe('subtitles');
    expect(track.hasAttribute('default')).toBe(true);
    expect(heading().textContent).toBe('Beach + sun.mp4');
    expect(document.title).toBe('Beach + sun.mp4 – Vidmora');

    fireEvent.click(screen.getByRole('link', { name: 'Back to Holiday & Co' }));
    await screen.findByRole('link', { name: 'Quiet.mp4' });
    expect(document.querySelector('video')).toBeNull();
  });

  it('follows the browser back button', async () => {
    renderAt('');
    fireEvent.click(await screen.findByRole('link', { name: 'Holiday & Co' }));
    await screen.findByRole('link', { name: 'Quiet.mp4' });
    await act(async () => {
      window.history.back();
      await new Promise((resolve) => window.addEventListener('popstate', resolve, { once: true }));
    });
    await screen.findByRole('link', { name: 'Holiday & Co' });
    expect(heading().textContent).toBe('Library');
  });

  it('plays a video without subtitles without a track', async () => {
    renderAt('?video=Holiday%20%26%20Co/Quiet.mp4');
    await waitFor(() => expect(document.querySelector('video')).not.toBeNull());
    expect(document.querySelector('track')).toBeNull();
  });

  it('leaves clicks with a modifier to the browser', async () => {
    renderAt('');
    const link = await screen.findByRole('link', { name: 'Holiday & Co' });
    const event = new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true });
    link.dispatchEvent(event);
    expect(window.location.search).toBe('');
  });
});

describe('messages', () => {
  it.each([
    ['no media folder set', '', { '/api/files': [200, EMPTY], '/player/status': [200, { mediaFolder: 'not-configured' }] }, 'No media folder yet'],
    ['media folder gone', '', { '/api/files': [200, EMPTY], '/player/status': [200, { mediaFolder: 'missing' }] }, 'Media folder not found'],
    ['empty folder', '', { '/api/files': [200, EMPTY], '/player/status': [200, { mediaFolder: 'ready' }] }, 'Nothing here yet'],
    ['folder gone', '?folder=/Old', { '/api/files': [404, { error: 'folder not found' }] }, 'Folder not found'],
    ['video gone before the page opened', '?video=Holiday%20%26%20Co/Lost.mp4', LIBRARY, 'Video not found'],
    ['video in a folder that is gone', '?video=Old/Lost.mp4', { '/api/files': [404, { error: 'folder not found' }] }, 'Video not found'],
    ['server away', '', {}, 'Cannot reach Vidmora'],
  ])('%s', async (_, search, routes, title) => {
    renderAt(search, routes);
    expect(await screen.findByRole('heading', { level: 2, name: title })).toBeTruthy();
  });

  it('tries again on request once the server is back', async () => {
    const routes = {};
    const fake = renderAt('', routes);
    fireEvent.click(await screen.findByRole('button', { name: 'Try again' }));
    await screen.findByRole('heading', { level: 2, name: 'Cannot reach Vidmora' });
    Object.assign(fake.routes, LIBRARY);
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await screen.findByRole('link', { name: 'Holiday & Co' });
  });

  it.each([
    [[404, { error: 'file not found' }], 'Video not found'],
    [[206, 'x'], 'This browser cannot play this video'],
  ])('explains a video that fails to load from a server that cannot stream (server says %j)', async (answer, title) => {
    const legacy = { ...LIBRARY, '/api/media': [404, '404 page not found'], '/api/video': answer };
    delete legacy['/api/media?id=Holiday%20%26%20Co%2FQuiet.mp4'];
    renderAt('?video=Holiday%20%26%20Co/Quiet.mp4', legacy);
    await waitFor(() => expect(document.querySelector('video')).not.toBeNull());
    fireEvent.error(document.querySelector('video'));
    expect(await screen.findByRole('heading', { level: 2, name: title })).toBeTruthy();
    expect(document.querySelector('video')).toBeNull();
  });
});

describe('streaming', () => {
  const FILM = 'Holiday & Co/Film.mkv';
  const FILM_ID = encodeURIComponent(FILM);
  const FILM_MEDIA = {
    container: 'matroska,webm',
    video: [{ stream: 0, codec: 'h264', codecString: 'avc1.640028' }],
    audio: [
      { stream: 1, codec: 'ac3', codecString: 'ac-3', default: false, language: 'ger', title: '' },
      { stream: 2, codec: 'ac3', codecString: 'ac-3', default: true, language: 'eng', title: 'Surround 5.1' },
    ],
    subtitles: [
      { stream: 3, codec: 'subrip', language: 'eng', title: '', default: true, text: true, url: `/api/subtitles?id=${FILM_ID}&stream=3` },
      { stream: 4, codec: 'hdmv_pgs_subtitle', language: 'ger', title: '', default: false, text: false, reason: 'picture subtitles (PGS) cannot be shown as text' },
      { file: 'Holiday & Co/Film.srt', codec: 'subrip', language: '', title: 'Film.srt', default: false, text: true, url: '/api/subtitles?id=Holiday%20%26%20Co%2FFilm.srt' },
    ],
  };
  const master = (track) => `/api/hls/master.m3u8?id=${FILM_ID}&video=h264&audio=&track=${track}`;
  const playlist = (track) => `#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nmedia.m3u8?id=${FILM_ID}&plan=v0c.a${track}t\n`;
  const FILM_ROUTES = {
    ...LIBRARY,
    '/api/files?path=%2FHoliday%20%26%20Co': [200, { ...HOLIDAY, videos: [...HOLIDAY.videos, { id: FILM, name: 'Film.mkv' }] }],
    [`/api/media?id=${FILM_ID}`]: [200, FILM_MEDIA],
    [master(2)]: [200, playlist(2)],
    [master(1)]: [200, playlist(1)],
  };
  const letGo = [];
  const attached = () => attachHls.mock.calls.map(([, url, options]) => ({ url, startPosition: options.startPosition }));

  beforeEach(() => {
    letGo.length = 0;
    attachHls.mockImplementation(async () => {
      const off = vi.fn();
      letGo.push(off);
      return off;
    });
  });

  it('plays an MKV with AC-3 through hls.js, sound converted, offering its tracks and subtitles', async () => {
    const fake = renderAt(`?video=${FILM_ID}`, FILM_ROUTES);
    await waitFor(() => expect(attached()).toEqual([{ url: master(2), startPosition: -1 }]));
    const video = document.querySelector('video');
    expect(attachHls.mock.calls[0][0]).toBe(video);
    // The page asked for the playlist first, so a refusal could be shown as it is.
    expect(fake.seen.map((r) => r.url)).toContain(master(2));
    expect(await screen.findByText('Streamed for this browser: picture as it is, sound converted to AAC.')).toBeTruthy();

    const sound = screen.getByRole('combobox', { name: 'Sound' });
    expect([...sound.options].map((o) => [o.value, o.textContent])).toEqual([['2', 'English · Surround 5.1'], ['1', 'German']]);
    expect(sound.value).toBe('2');

    const tracks = [...video.querySelectorAll('track')].map((t) => [t.getAttribute('src'), t.getAttribute('label'), t.getAttribute('srclang'), t.hasAttribute('default')]);
    expect(tracks).toEqual([
      [`/api/subtitles?id=${FILM_ID}&stream=3`, 'English', 'en', true],
      ['/api/subtitles?id=Holiday%20%26%20Co%2FFilm.srt', 'Film.srt', 'und', false],
    ]);
    const notShown = screen.getByRole('list', { name: 'Subtitles not shown' });
    expect(notShown.textContent).toBe('Not shown: German: picture subtitles (PGS) cannot be shown as text.');

    // Another track: a new playlist, from where the viewer was, the old player let go.
    Object.defineProperty(video, 'currentTime', { configurable: true, writable: true, value: 42.5 });
    fireEvent.change(sound, { target: { value: '1' } });
    await waitFor(() => expect(attached().at(-1)).toEqual({ url: master(1), startPosition: 42.5 }));
    expect(letGo.slice(0, -1).every((off) => off.mock.calls.length === 1)).toBe(true);
    expect(screen.getByRole('combobox', { name: 'Sound' }).value).toBe('1');
  });

  it.each([
    ['a broken file', { [`/api/media?id=${FILM_ID}`]: [422, { error: 'not a playable video: Invalid data found when processing input' }] },
      'The server cannot read this file: not a playable video: Invalid data found when processing input'],
    ['sound only', { [`/api/media?id=${FILM_ID}`]: [200, { ...FILM_MEDIA, video: [] }] }, 'This file holds only sound, no picture.'],
    ['a playlist refused', { [master(2)]: [422, { error: 'no video stream' }] }, 'no video stream'],
  ])('says in one line why it cannot play: %s', async (_, routes, why) => {
    renderAt(`?video=${FILM_ID}`, { ...FILM_ROUTES, ...routes });
    const message = await screen.findByRole('region', { name: 'Cannot play this video' });
    expect([...message.querySelectorAll('p')].map((p) => p.textContent)).toEqual([why]);
    expect(document.querySelector('video')).toBeNull();
  });

  it('says so in one line when hls.js gives up', async () => {
    let problem;
    attachHls.mockImplementation(async (_video, _url, options) => {
      problem = options.onProblem;
      return () => {};
    });
    renderAt(`?video=${FILM_ID}`, FILM_ROUTES);
    await waitFor(() => expect(problem).toBeTypeOf('function'));
    act(() => problem('The server stopped sending the stream (HTTP 500).'));
    expect(await screen.findByText('The server stopped sending the stream (HTTP 500).')).toBeTruthy();
  });

  it('says so in one line when hls.js itself cannot be loaded', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    attachHls.mockRejectedValue(new TypeError('Failed to fetch dynamically imported module'));
    renderAt(`?video=${FILM_ID}`, FILM_ROUTES);
    expect(await screen.findByText('The streaming player could not be loaded. Reload the page to try again.')).toBeTruthy();
  });

  it('hands the playlist to a browser that plays HLS itself', async () => {
    const safari = { canPlay: (type) => (/ac-3|mpegurl/.test(type) ? 'probably' : ''), mse: () => true, airplay: true };
    const native = `/api/hls/master.m3u8?id=${FILM_ID}&video=&audio=ac3&track=2`;
    renderAt(`?video=${FILM_ID}`, { ...FILM_ROUTES, [native]: [200, playlist(2)] }, safari);
    await waitFor(() => expect(document.querySelector('video').getAttribute('src')).toBe(native));
    expect(attachHls).not.toHaveBeenCalled();
  });

  it('streams an MP4 that fails to play as it is', async () => {
    const quiet = '/api/hls/master.m3u8?id=Holiday%20%26%20Co%2FQuiet.mp4&video=h264&audio=aac&track=1';
    renderAt('?video=Holiday%20%26%20Co/Quiet.mp4', { ...LIBRARY, [quiet]: [200, playlist(1)] });
    await waitFor(() => expect(document.querySelector('video').getAttribute('src')).toBe('/api/video?id=Holiday%20%26%20Co%2FQuiet.mp4'));
    fireEvent.error(document.querySelector('video'));
    await waitFor(() => expect(attached()).toEqual([{ url: quiet, startPosition: -1 }]));
  });
});
