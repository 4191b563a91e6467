import { describe, expect, it, vi } from 'vitest';
import {
  breadcrumbs,
  filesUrl,
  folderHref,
  readLocation,
  subtitleFor,
  videoHref,
  videoUrl,
  vttUrl,
} from '../../player/logic.js';
import { loadFolder, probeVideo } from '../../player/library.js';
import {
  formatTime,
  isWatched,
  nextRecord,
  positionKey,
  readRecord,
  resumeOffer,
  writeRecord,
} from '../../player/resume.js';
import { fakeFetch } from './fake-fetch.js';

const TRICKY = 'A b #1 & 50% + Жара?.mp4';

describe('the address keeps where the user is', () => {
  it.each([
    ['', { folder: '', video: null }],
    ['?folder=/', { folder: '', video: null }],
    ['?folder=/Movies/Kids/', { folder: '/Movies/Kids', video: null }],
    ['?folder=Movies//Kids', { folder: '/Movies/Kids', video: null }],
    ['?video=Movies/Trip.mp4', { folder: '/Movies', video: 'Movies/Trip.mp4' }],
    ['?video=Trip.mp4&folder=/Other', { folder: '', video: 'Trip.mp4' }],
  ])('%s', (search, where) => {
    expect(readLocation(search)).toEqual(where);
  });

  it.each([
    ['folder', `/Trips & more/${TRICKY}`],
    ['video', `Trips & more/${TRICKY}`],
  ])('a %s name with URL specials survives the round trip', (kind, name) => {
    const href = kind === 'folder' ? folderHref(name) : videoHref(name);
    expect(href).not.toMatch(/[ #&+%](?![0-9A-F]{2})/);
    const where = readLocation(new URL(href, 'http://host').search);
    expect(kind === 'folder' ? where.folder : where.video).toBe(name);
  });

  it('names the library root plainly', () => {
    expect(folderHref('')).toBe('/');
    expect(folderHref('/')).toBe('/');
  });
});

describe('server URLs', () => {
  it('escape the identifier so form decoding gives it back unchanged', () => {
    // The server reads "+" as a blank: it must travel as %2B.
    for (const url of [videoUrl(`x/${TRICKY}`), vttUrl(`x/${TRICKY}`)]) {
      const id = new URL(url, 'http://host').searchParams.get('id');
      expect(id).toBe(`x/${TRICKY}`);
      expect(url).toContain('%2B');
    }
    expect(new URL(filesUrl('/a + b'), 'http://host').searchParams.get('path')).toBe('/a + b');
    expect(filesUrl('')).toBe('/api/files');
  });
});

describe('breadcrumbs', () => {
  it('lead from the library down to the folder', () => {
    expect(breadcrumbs('/Movies/Kids')).toEqual([
      { name: 'Library', folder: '' },
      { name: 'Movies', folder: '/Movies' },
      { name: 'Kids', folder: '/Movies/Kids' },
    ]);
    expect(breadcrumbs('')).toEqual([{ name: 'Library', folder: '' }]);
  });
});

describe('the subtitle that goes with a video', () => {
  const vtts = [
    { id: 'M/Trip.en.vtt', name: 'Trip.en.vtt' },
    { id: 'M/trip.vtt', name: 'trip.vtt' },
    { id: 'M/Trip.VTT', name: 'Trip.VTT' },
    { id: 'M/Trip.mp4.vtt', name: 'Trip.mp4.vtt' },
  ];
  it.each([
    ['Trip.mp4', 'Trip.VTT'],
    ['Trip.mkv', 'Trip.VTT'],
    ['trip.mov', 'trip.vtt'],
    ['Trip.mp4.mp4', 'Trip.mp4.vtt'],
    ['Trip.en.mp4', 'Trip.en.vtt'],
    ['Other.mp4', null],
  ])('%s → %s', (name, expected) => {
    expect(subtitleFor({ id: `M/${name}`, name }, vtts)?.name ?? null).toBe(expected);
  });
});

const EMPTY = { parentPath: null, folders: [], videos: [], vtts: [] };

describe('loading a folder', () => {
  it.each([
    ['a listing', { '/api/files': [200, { ...EMPTY, folders: [{ id: '/A', name: 'A' }] }] }, 'listing'],
    ['an empty library', { '/api/files': [200, EMPTY], '/player/status': [200, { mediaFolder: 'ready' }] }, 'listing'],
    ['no media folder', { '/api/files': [200, EMPTY], '/player/status': [200, { mediaFolder: 'not-configured' }] }, 'not-configured'],
    ['a media folder that is gone', { '/api/files': [200, EMPTY], '/player/status': [200, { mediaFolder: 'missing' }] }, 'media-missing'],
    ['an empty library from an older server without status', { '/api/files': [200, EMPTY], '/player/status': [404, '404 page not found\n'] }, 'listing'],
    ['a folder that is gone', { '/api/files': [404, { error: 'folder not found' }] }, 'folder-gone'],
    ['a server error', { '/api/files': [500, { error: 'open /m: permission denied' }] }, 'failed'],
    ['no server', {}, 'unreachable'],
  ])('%s', async (_, routes, kind) => {
    const result = await loadFolder('', fakeFetch(routes).fetchFn);
    expect(result.kind).toBe(kind);
    if (kind === 'failed') expect(result.message).toBe('open /m: permission denied');
  });

  it('asks for the status only when the listing is empty', async () => {
    const { fetchFn, seen } = fakeFetch({ '/api/files': [200, { ...EMPTY, videos: [{ id: 'a.mp4', name: 'a.mp4' }] }] });
    await loadFolder('/Movies', fetchFn);
    expect(seen.map((s) => s.url)).toEqual(['/api/files?path=%2FMovies']);
  });
});

describe('why a video does not play', () => {
  it.each([
    [[404, { error: 'file not found' }], 'gone'],
    [[404, { error: 'media folder not configured' }], 'not-configured'],
    [[206, 'x'], 'present'],
    [[400, { error: 'invalid id' }], 'failed'],
    [null, 'unreachable'],
  ])('%j → %s', async (answer, why) => {
    const { fetchFn, seen } = fakeFetch(answer ? { '/api/video': answer } : {});
    expect(await probeVideo('M/a.mp4', fetchFn)).toBe(why);
    expect(seen[0].init.headers.Range).toBe('bytes=0-0');
  });
});

describe('where a video was left', () => {
  it.each([
    // position, duration, previous record, offer, watched
    [12, 600, null, null, false],
    [30, 600, null, null, false],
    [40, 600, null, 40, false],
    [754, 1200, null, 754, false],
    [569, 600, null, 569, false],
    [570, 600, null, null, true],
    [600, 600, null, null, true],
    // Seen to the end, then opened again: a look at the start keeps the mark, watching on does not.
    [20, 600, { position: 600, duration: 600, watched: true }, null, true],
    [90, 600, { position: 600, duration: 600, watched: true }, 90, false],
    // A live stream has no duration: never watched, resumed like any other.
    [45, Infinity, null, 45, false],
  ])('at %s s of %s s (before: %j)', (position, duration, previous, offer, watched) => {
    const record = nextRecord(previous, position, duration);
    expect(resumeOffer(record)).toBe(offer);
    expect(isWatched(record)).toBe(watched);
  });

  it.each([
    [0, '0:00'],
    [40.9, '0:40'],
    [754, '12:34'],
    [3723, '1:02:03'],
  ])('%s s reads %s', (seconds, text) => {
    expect(formatTime(seconds)).toBe(text);
  });

  it('keeps positions per server and per video, and survives storage that refuses', () => {
    writeRecord('a:8765', 'Films/x.mp4', { position: 100, duration: 600 });
    expect(readRecord('a:8765', 'Films/x.mp4')).toEqual({ position: 100, duration: 600 });
    expect(readRecord('b:8765', 'Films/x.mp4')).toBeNull();
    expect(readRecord('a:8765', 'Films/y.mp4')).toBeNull();
    window.localStorage.setItem(positionKey('a:8765', 'bad'), '{not json');
    expect(readRecord('a:8765', 'bad')).toBeNull();
    const full = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(() => writeRecord('a:8765', 'Films/x.mp4', { position: 200, duration: 600 })).not.toThrow();
    full.mockRestore();
    expect(readRecord('a:8765', 'Films/x.mp4').position).toBe(100);
  });
});
