// The player page as the real vidmora-serve hands it out on loopback, in Debian's Chromium.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium } from '../chromium.js';
import {
  ARTIFACTS,
  FOLDER,
  VIDEO,
  cleanUp,
  makeLibrary,
  startServer,
  tempDir,
  waitFor,
  walkThrough,
} from './support.js';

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
