// The player page as the real vidmora-serve hands it out on loopback, in Debian's Chromium.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, linkSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium } from '../chromium.js';
import {
  ARTIFACTS,
  FOLDER,
  VIDEO,
  cleanUp,
  makeClip,
  makeLibrary,
  startServer,
  tempDir,
  waitFor,
  walkThrough,
} from './support.js';
import { SHORT_SOUND, SOURCES, makeStreamingLibrary, playStream, showSubtitles, switchTrack, videoPage } from './streaming.js';

const STEP = { timeout: 120_000 };

let root;
let library;
let server;
let context;

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  root = tempDir('vidmora-player-');
  library = makeLibrary(root);
  mkdirSync(join(root, 'home'));
  server = await startServer({ home: join(root, 'home'), media: library.media });
  context = await launchChromium(join(root, 'profile'), ['--autoplay-policy=no-user-gesture-required']);
  context.setDefaultTimeout(20_000);
}, STEP);

after(async () => {
  await context?.close();
  await server?.stop();
  cleanUp(root);
});

// A fresh tab; script errors and refusals by the page's security policy fail the test.
async function openTab({ width = 1024, height = 768 } = {}) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(msg.text());
  });
  return { page, errors };
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function chromiumEngine(page) {
  return {
    open: (url) => page.goto(url),
    call: (fn, arg) => page.evaluate(fn, arg),
    // A video's link also says whether it has subtitles.
    follow: (name) => page.getByRole('link', { name: new RegExp(`^${escapeRegExp(name)}( with subtitles)?$`) }).click(),
    back: () => page.goBack(),
  };
}

describe('player page in Chromium', () => {
  it('browses, plays, seeks to a subtitle and comes back', STEP, async () => {
    const { page, errors } = await openTab();
    await walkThrough(chromiumEngine(page), server.url);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('is driven by the keyboard alone, the heading taking the focus after each move', STEP, async () => {
    const { page, errors } = await openTab();
    await page.goto(server.url);
    await page.getByRole('link', { name: FOLDER, exact: true }).waitFor();
    let focused = '';
    for (let i = 0; i < 20 && focused !== FOLDER; i += 1) {
      await page.keyboard.press('Tab');
      focused = await page.evaluate(() => document.activeElement?.textContent ?? '');
    }
    assert.equal(focused, FOLDER, 'Tab reaches the folder link');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { level: 1, name: FOLDER }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'H1');
    // The crumbs name where the user is; the library is a link back.
    assert.equal(await page.locator('[aria-current="page"]').textContent(), FOLDER);
    assert.ok(await page.getByRole('navigation', { name: 'Folder path' }).getByRole('link', { name: 'Library' }).isVisible());
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('fits a phone held upright, list and player alike', STEP, async () => {
    const { page, errors } = await openTab({ width: 375, height: 740 });
    const fits = () => document.documentElement.scrollWidth <= window.innerWidth;
    await page.goto(`${server.url}?folder=/${encodeURIComponent(FOLDER)}`);
    await page.getByRole('link', { name: VIDEO }).waitFor();
    assert.ok(await page.evaluate(fits), 'the folder view has no sideways scrolling');
    const entry = await page.getByRole('link', { name: VIDEO }).boundingBox();
    assert.ok(entry.height >= 44, `a video row is a comfortable touch target (${entry.height}px)`);
    await page.getByRole('link', { name: VIDEO }).click();
    await page.locator('video').waitFor();
    const video = await page.locator('video').boundingBox();
    assert.ok(video.width <= 375 && video.width > 300, `video width ${video.width}`);
    assert.ok(await page.evaluate(fits), 'the player view has no sideways scrolling');
    assert.equal(await page.locator('video').getAttribute('playsinline'), '');
    await page.screenshot({ path: join(ARTIFACTS, 'player-phone.png') });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('says so when a video was removed after it was listed', STEP, async () => {
    const { page } = await openTab();
    const gone = join(library.folder, 'Gone.mp4');
    copyFileSync(library.video, gone);
    await page.goto(`${server.url}?folder=/${encodeURIComponent(FOLDER)}`);
    await page.getByRole('link', { name: 'Gone.mp4' }).waitFor();
    rmSync(gone);
    await page.getByRole('link', { name: 'Gone.mp4' }).click();
    await page.getByRole('heading', { name: 'Video not found' }).waitFor();
    await page.getByRole('link', { name: `Back to ${FOLDER}` }).click();
    await page.getByRole('heading', { level: 1, name: FOLDER }).waitFor();
    await page.close();
  });

  it('shows an empty folder as empty', STEP, async () => {
    const { page, errors } = await openTab();
    await page.goto(`${server.url}?folder=/Empty`);
    await page.getByRole('heading', { name: 'Nothing here yet' }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('can be added to a home screen: a manifest and its icons, from the server itself', STEP, async () => {
    const { page, errors } = await openTab();
    await page.goto(server.url);
    const links = await page.evaluate(() =>
      Object.fromEntries([...document.querySelectorAll('link[rel="manifest"], link[rel="apple-touch-icon"]')].map((l) => [l.rel, l.href])));
    const manifestAnswer = await fetch(links.manifest);
    assert.equal(manifestAnswer.headers.get('content-type'), 'application/manifest+json; charset=utf-8');
    const manifest = await manifestAnswer.json();
    assert.deepEqual(
      { name: manifest.name, short: manifest.short_name, start: new URL(manifest.start_url, links.manifest).href, display: manifest.display },
      { name: 'Vidmora', short: 'Vidmora', start: server.url, display: 'standalone' },
    );
    const icons = [...manifest.icons.map((i) => [new URL(i.src, links.manifest).href, i.sizes]), [links['apple-touch-icon'], '180x180']];
    for (const [href, sizes] of icons) {
      const size = await page.evaluate(async (src) => {
        const img = new Image();
        img.src = src;
        await img.decode();
        return `${img.naturalWidth}x${img.naturalHeight}`;
      }, href);
      assert.equal(size, sizes, href);
      assert.equal((await fetch(href)).headers.get('content-type'), 'image/png');
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('takes the screenshot the README shows', STEP, async () => {
    const { page } = await openTab({ width: 800, height: 700 });
    const engine = chromiumEngine(page);
    await page.goto(`${server.url}?video=${encodeURIComponent(`${FOLDER}/${VIDEO}`)}`);
    await waitFor(engine, 'the middle cue', async () => {
      const v = document.querySelector('video');
      if (!v || v.readyState < 1) return false;
      if (Math.abs(v.currentTime - v.duration / 2) > 0.5) v.currentTime = v.duration / 2;
      const track = v.textTracks[0];
      return !v.seeking && v.readyState >= 2 && track?.activeCues?.length > 0;
    });
    await page.screenshot({ path: join(ARTIFACTS, 'player.png') });
    await page.close();
  });
});

describe('player page without a media folder', () => {
  it('says that none is set up rather than showing an empty library', STEP, async () => {
    const home = tempDir('vidmora-player-home-');
    const bare = await startServer({ home });
    try {
      const { page, errors } = await openTab();
      await page.goto(bare.url);
      await page.getByRole('heading', { name: 'No media folder yet' }).waitFor();
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await bare.stop();
      cleanUp(home);
    }
  });
});

describe('posters and resume in Chromium', () => {
  const WALL = 'Wall';
  const LONG = 'Long walk.mp4';
  const MANY = 60;
  let wallRoot;
  let wallServer;

  before(async () => {
    wallRoot = tempDir('vidmora-posters-');
    const media = join(wallRoot, 'media');
    mkdirSync(join(media, WALL), { recursive: true });
    mkdirSync(join(media, 'Many'), { recursive: true });
    mkdirSync(join(wallRoot, 'home'));
    makeClip(join(media, WALL, 'Lighthouse.mp4'));
    makeClip(join(media, WALL, LONG), { seconds: 60, size: '160x90', rate: 5 });
    writeFileSync(join(media, WALL, 'Broken.mp4'), Buffer.alloc(20_000, 7));
    const one = join(wallRoot, 'one.mp4');
    makeClip(one, { seconds: 1 });
    for (let i = 1; i <= MANY; i += 1) linkSync(one, join(media, 'Many', `Clip ${String(i).padStart(2, '0')}.mp4`));
    wallServer = await startServer({ home: join(wallRoot, 'home'), media });
  }, STEP);

  after(async () => {
    await wallServer?.stop();
    cleanUp(wallRoot);
  });

  const card = (page, name) => page.locator('.entry--video', { hasText: name });
  const BROKEN_POSTER = `/api/poster?id=${encodeURIComponent(`${WALL}/Broken.mp4`)}`;

  // A tab whose only allowed failure is the broken file's poster (404, logged by the browser).
  async function openWallTab(size) {
    const tab = await openTab(size);
    const failed = [];
    tab.page.on('response', (response) => {
      const url = new URL(response.url());
      if (response.status() >= 400 && `${url.pathname}${url.search}` !== BROKEN_POSTER) failed.push(response.url());
    });
    tab.problems = () => [...failed, ...tab.errors.filter((e) => !/status of 404/.test(e))];
    return tab;
  }

  it('shows a wall of posters, and a neutral tile where a video has none', STEP, async () => {
    const { page, problems } = await openWallTab();
    await page.goto(`${wallServer.url}?folder=/${WALL}`);
    await card(page, 'Lighthouse.mp4').locator('.poster--shown').waitFor();
    const shown = await card(page, 'Lighthouse.mp4').locator('img').evaluate((img) => ({
      width: img.naturalWidth,
      alt: img.alt,
      src: img.getAttribute('src'),
    }));
    assert.deepEqual(shown, { width: 320, alt: '', src: '/api/poster?id=Wall%2FLighthouse.mp4' });
    // The broken file's poster answers 404: its tile stays, with the play sign, no image.
    await card(page, 'Broken.mp4').locator('.poster--none').waitFor();
    assert.equal(await card(page, 'Broken.mp4').locator('img').count(), 0);
    assert.ok(await card(page, 'Broken.mp4').locator('.poster svg').isVisible());
    // The link still reads as the video's name alone.
    assert.ok(await page.getByRole('link', { name: 'Lighthouse.mp4', exact: true }).isVisible());
    await page.screenshot({ path: join(ARTIFACTS, 'player-posters.png') });
    assert.deepEqual(problems(), []);
    await page.close();
  });

  it('asks only for the posters near the screen, the rest as they scroll in', STEP, async () => {
    const { page } = await openTab();
    const asked = new Set();
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname === '/api/poster') asked.add(url.searchParams.get('id'));
    });
    await page.goto(`${wallServer.url}?folder=/Many`);
    await card(page, 'Clip 01.mp4').locator('.poster--shown').waitFor();
    assert.ok(asked.size > 0 && asked.size < MANY / 2, `${asked.size} of ${MANY} posters asked for at first`);
    const last = `Clip ${MANY}.mp4`;
    assert.ok(!asked.has(`Many/${last}`));
    await card(page, last).scrollIntoViewIfNeeded();
    await card(page, last).locator('.poster--shown').waitFor();
    await page.close();
  });

  it('lists thumbnails beside the names on a phone held upright', STEP, async () => {
    const { page } = await openTab({ width: 375, height: 740 });
    await page.goto(`${wallServer.url}?folder=/${WALL}`);
    await card(page, 'Lighthouse.mp4').locator('.poster--shown').waitFor();
    const poster = await card(page, 'Lighthouse.mp4').locator('.poster').boundingBox();
    const name = await card(page, 'Lighthouse.mp4').locator('.entry__name').boundingBox();
    assert.ok(poster.x + poster.width <= name.x, 'the thumbnail is left of the name');
    assert.ok(name.y < poster.y + poster.height, 'on the same row');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    await page.screenshot({ path: join(ARTIFACTS, 'player-posters-phone.png') });
    await page.close();
  });

  it('offers to resume from where the viewer stopped, and marks a video watched at its end', STEP, async () => {
    const { page, problems } = await openWallTab();
    const engine = chromiumEngine(page);
    const url = `${wallServer.url}?video=${encodeURIComponent(`${WALL}/${LONG}`)}`;
    const metadata = () => {
      const v = document.querySelector('video');
      return v && v.readyState >= 1 && Number.isFinite(v.duration);
    };
    await page.goto(url);
    await waitFor(engine, 'the metadata', metadata);
    assert.equal(await page.getByRole('button', { name: /^Resume from/ }).count(), 0, 'nothing to resume yet');

    // Forty seconds in, as if watched that far; the page keeps the place by itself.
    await page.evaluate(() => {
      document.querySelector('video').currentTime = 40;
    });
    await waitFor(engine, 'the seek', () => {
      const v = document.querySelector('video');
      return !v.seeking && Math.abs(v.currentTime - 40) < 0.5;
    });
    await page.reload();
    await waitFor(engine, 'the metadata again', metadata);
    assert.equal(await page.getByRole('button', { name: 'Start over' }).count(), 1);
    await page.getByRole('button', { name: 'Resume from 0:40' }).click();
    const at = await waitFor(engine, 'playback from 0:40', () => {
      const v = document.querySelector('video');
      return !v.seeking && !v.paused && v.currentTime >= 40 && v.currentTime;
    });
    assert.ok(at < 45, `resumed at ${at}`);
    assert.equal(await page.getByRole('button', { name: /^Resume from/ }).count(), 0, 'the offer is gone');

    // Played to its end: watched, and no offer any more.
    await page.evaluate(() => {
      const v = document.querySelector('video');
      v.pause();
      v.currentTime = v.duration - 0.5;
    });
    await waitFor(engine, 'the seek near the end', () => {
      const v = document.querySelector('video');
      return !v.seeking && v.currentTime > v.duration - 1;
    });
    await page.goto(`${wallServer.url}?folder=/${WALL}`);
    await card(page, LONG).locator('.entry__badge--watched').waitFor();
    assert.equal(await card(page, 'Lighthouse.mp4').locator('.entry__badge--watched').count(), 0);
    await page.goto(url);
    await waitFor(engine, 'the metadata once more', metadata);
    assert.equal(await page.getByRole('button', { name: /^Resume from/ }).count(), 0);
    assert.deepEqual(problems(), []);
    await page.close();
  });
});

describe('streaming in Chromium through hls.js', () => {
  let streamRoot;
  let streamServer;

  before(async () => {
    streamRoot = tempDir('vidmora-player-stream-');
    const media = join(streamRoot, 'media');
    const dir = makeStreamingLibrary(media);
    writeFileSync(join(dir, 'Broken.mkv'), Buffer.alloc(20_000, 7));
    const song = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=duration=2', '-c:a', 'aac', join(dir, 'Song.mkv')], {
      encoding: 'utf8',
      timeout: 60_000,
    });
    assert.equal(song.status, 0, song.stderr);
    mkdirSync(join(streamRoot, 'home'));
    streamServer = await startServer({ home: join(streamRoot, 'home'), media });
  }, STEP);

  after(async () => {
    await streamServer?.stop();
    cleanUp(streamRoot);
  });

  // A tab that fails the test on any refused request, script error or hls.js complaint
  // (a stall, an append error: the page writes each to the console).
  async function streamTab() {
    const { page, errors } = await openTab();
    const failed = [];
    page.on('response', (response) => {
      if (response.status() >= 400) failed.push(`${response.status()} ${response.url()}`);
    });
    page.on('console', (msg) => {
      if (msg.text().startsWith('[Player]')) errors.push(msg.text());
    });
    return { page, problems: () => [...failed, ...errors] };
  }

  const NOTES = {
    'Film AC-3.mkv': 'Streamed for this browser: picture as it is, sound converted to AAC.',
    'Camera HEVC.mkv': 'Streamed for this browser: picture converted to H.264, sound as it is.',
    'Recording.ts': 'Streamed for this browser as it is, without converting.',
    [SHORT_SOUND.name]: 'Streamed for this browser: picture as it is, sound converted to AAC.',
  };

  for (const source of [...SOURCES, SHORT_SOUND]) {
    it(`plays ${source.name} with sound, shows the right picture at 50 % and 90 %, and plays to its end`, STEP, async () => {
      const { page, problems } = await streamTab();
      const engine = chromiumEngine(page);
      await playStream(engine, streamServer.url, source);
      assert.equal(await page.locator('.note').first().textContent(), NOTES[source.name]);
      assert.deepEqual(problems(), []);
      await page.close();
    });
  }

  it('switches the sound track mid-film and goes on from the same place', STEP, async () => {
    const { page, problems } = await streamTab();
    const { note } = await switchTrack(chromiumEngine(page), streamServer.url, SOURCES[0]);
    assert.equal(note, 'Streamed for this browser as it is, without converting.');
    assert.equal(await page.getByRole('combobox', { name: 'Sound' }).inputValue(), '2');
    await page.screenshot({ path: join(ARTIFACTS, 'player-stream.png') });
    assert.deepEqual(problems(), []);
    await page.close();
  });

  it('shows a subtitle inside an MKV and a .srt beside it as cues at their times', STEP, async () => {
    const { page, problems } = await streamTab();
    await showSubtitles(chromiumEngine(page), streamServer.url);
    assert.deepEqual(problems(), []);
    await page.close();
  });

  for (const [name, why] of [
    ['Broken.mkv', /^The server cannot read this file: not a playable video: ./],
    ['Song.mkv', /^This file holds only sound, no picture\.$/],
  ]) {
    it(`says in one line why ${name} cannot play`, STEP, async () => {
      const { page } = await openTab();
      await page.goto(videoPage(streamServer.url, name));
      const message = page.getByRole('region', { name: 'Cannot play this video' });
      await message.waitFor();
      const lines = await message.locator('p').allTextContents();
      assert.equal(lines.length, 1);
      assert.match(lines[0], why);
      await page.close();
    });
  }

});
