import { StrictMode } from 'react';
import { act, configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import Player from '../../player/Player.jsx';
import { fakeFetch } from './fake-fetch.js';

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
const LIBRARY = {
  '/api/files': [200, ROOT],
  '/api/files?path=%2FHoliday%20%26%20Co': [200, HOLIDAY],
  '/player/status': [200, { mediaFolder: 'ready' }],
};

function renderAt(search, routes = LIBRARY) {
  window.history.replaceState(null, '', `/${search}`);
  const fake = fakeFetch(routes);
  render(
    <StrictMode>
      <Player fetchFn={fake.fetchFn} />
    </StrictMode>,
  );
  return fake;
}

// Blank or not between the parts depends on how the engine lays the row out.
const WITH_SUBTITLES = /^Beach \+ sun\.mp4 ?with subtitles$/;
const heading = () => screen.getByRole('heading', { level: 1 });

beforeEach(() => {
  window.history.replaceState(null, '', '/');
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
  ])('explains a video that fails to load (server says %j)', async (answer, title) => {
    renderAt('?video=Holiday%20%26%20Co/Quiet.mp4', { ...LIBRARY, '/api/video': answer });
    await waitFor(() => expect(document.querySelector('video')).not.toBeNull());
    fireEvent.error(document.querySelector('video'));
    expect(await screen.findByRole('heading', { level: 2, name: title })).toBeTruthy();
    expect(document.querySelector('video')).toBeNull();
  });
});
