// What the player tests in both engines share: a small library made with ffmpeg, the real
// vidmora-serve on loopback, and the walk a viewer takes through the page.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const FRONTEND = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const SERVE = process.env.VIDMORA_SERVE || join(FRONTEND, '..', 'build', 'vidmora-serve');
export const ARTIFACTS = process.env.VIDMORA_ARTIFACTS || join(FRONTEND, 'test-artifacts');

// The names a library really holds: blanks, URL specials and letters beyond Latin.
export const FOLDER = 'Trips & Films #2 100% + Ξένα';
export const VIDEO = 'Sea view #1 & 50% + Жара.mp4';
export const SUBTITLE = 'Sea view #1 & 50% + Жара.vtt';
export const MIDDLE_CUE = 'Halfway there';
const SECONDS = 8;

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// A test pattern clip made by ffmpeg (no sound), small and quick to make.
export function makeClip(path, { seconds = 4, size = '320x180', rate = 10 } = {}) {
  const made = spawnSync(
    'ffmpeg',
    [
      '-hide_banner', '-loglevel', 'error', '-y',
      '-f', 'lavfi', '-i', `testsrc2=duration=${seconds}:size=${size}:rate=${rate}`,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', path,
    ],
    { encoding: 'utf8', timeout: 120_000 },
  );
  assert.equal(made.status, 0, `ffmpeg failed: ${made.stderr}`);
}

export function makeLibrary(root) {
  const media = join(root, 'media');
  const folder = join(media, FOLDER);
  mkdirSync(join(media, 'Empty'), { recursive: true });
  mkdirSync(folder, { recursive: true });
  const made = spawnSync(
    'ffmpeg',
    [
      '-hide_banner', '-loglevel', 'error', '-y',
      '-f', 'lavfi', '-i', `testsrc=duration=${SECONDS}:size=320x240:rate=25`,
      '-f', 'lavfi', '-i', `sine=frequency=440:duration=${SECONDS}`,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-profile:v', 'high', '-level', '4.0',
      '-c:a', 'aac', '-ar', '48000', '-ac', '2', '-movflags', '+faststart', '-t', String(SECONDS),
      join(folder, VIDEO),
    ],
    { encoding: 'utf8', timeout: 120_000 },
  );
  assert.equal(made.status, 0, `ffmpeg failed: ${made.stderr}`);
  writeFileSync(
    join(folder, SUBTITLE),
    `WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nOpening line\n\n00:00:02.500 --> 00:00:05.500\n${MIDDLE_CUE}\n`,
  );
  return { media, folder, video: join(folder, VIDEO) };
}

// vidmora-serve on a port the system picks, in a home of its own. Its announcement goes to a
// bus address that leads nowhere, so no avahi-daemon of the machine ever hears of it.
export async function startServer({ home, media }) {
  assert.ok(existsSync(SERVE), `no vidmora-serve at ${SERVE} (build it first)`);
  const args = ['--port', '0'];
  if (media) args.push('--media', media);
  const child = spawn(SERVE, args, {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: '',
      XDG_CACHE_HOME: '',
      DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}`,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  const stop = () =>
    new Promise((done) => {
      if (child.exitCode !== null || child.signalCode !== null) return done();
      const killer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      child.once('exit', () => {
        clearTimeout(killer);
        done();
      });
      child.kill('SIGTERM');
    });
  const port = await new Promise((resolve, reject) => {
    const limit = setTimeout(() => reject(new Error(`vidmora-serve printed no address within 30 s:\n${output}`)), 30_000);
    const look = () => {
      const found = /^Open http:\/\/[^\s/]+:(\d+)\/ on any device of your network$/m.exec(output);
      if (!found) return;
      clearTimeout(limit);
      resolve(Number(found[1]));
    };
    child.stdout.on('data', look);
    child.once('exit', (code) => reject(new Error(`vidmora-serve ended with ${code}:\n${output}`)));
  }).catch(async (error) => {
    await stop();
    throw error;
  });
  return { url: `http://127.0.0.1:${port}/`, stop, output: () => output };
}

// Polls a page-side check until it gives a truthy value; fails with what it last saw.
export async function waitFor(engine, what, check, arg, timeout = 30_000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await engine.call(check, arg);
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}; last saw ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const heading = () => document.querySelector('h1')?.textContent;

// Library, a subfolder, play, seek to the middle, the subtitle there, back to the folder.
// An engine gives open(url), call(fn, arg) (fn runs in the page and may be async),
// follow(linkText) and back().
export async function walkThrough(engine, serverUrl) {
  await engine.open(serverUrl);
  await waitFor(engine, 'the library', (name) => {
    const names = [...document.querySelectorAll('.entry--folder .entry__name')].map((e) => e.textContent);
    return document.querySelector('h1')?.textContent === 'Library' && names.includes(name);
  }, FOLDER);

  await engine.follow(FOLDER);
  await waitFor(engine, 'the subfolder', (name) => document.querySelector('.entry--video .entry__name')?.textContent === name, VIDEO);
  const folderPage = await engine.call(() => ({
    heading: document.querySelector('h1').textContent,
    search: decodeURIComponent(location.search),
    up: document.querySelector('.back')?.textContent,
    subtitles: !!document.querySelector('.entry--video .entry__badge'),
  }));
  assert.deepEqual(folderPage, {
    heading: FOLDER,
    search: `?folder=/${FOLDER}`,
    up: '↑Up to Library',
    subtitles: true,
  });

  await engine.follow(VIDEO);
  const duration = await waitFor(engine, 'the video metadata', () => {
    const v = document.querySelector('video');
    return v && v.readyState >= 1 && Number.isFinite(v.duration) && v.duration;
  });
  assert.ok(Math.abs(duration - SECONDS) < 0.5, `duration ${duration}`);
  assert.equal(await engine.call(heading), VIDEO);
  assert.equal(await engine.call(() => decodeURIComponent(location.search)), `?video=${FOLDER}/${VIDEO}`);

  // Playing: time moves on by itself.
  await engine.call(async () => {
    const v = document.querySelector('video');
    v.muted = true;
    await v.play();
  });
  await waitFor(engine, 'playback to advance', () => document.querySelector('video').currentTime > 0.2);

  await engine.call(() => {
    const v = document.querySelector('video');
    v.pause();
    v.currentTime = v.duration / 2;
  });
  await waitFor(engine, 'the seek to the middle', () => {
    const v = document.querySelector('video');
    return !v.seeking && Math.abs(v.currentTime - v.duration / 2) < 0.5;
  });
  const cue = await waitFor(engine, 'the subtitle cue at the middle', () => {
    const track = document.querySelector('video').textTracks[0];
    const active = track && track.activeCues && track.activeCues.length ? track.activeCues[0].text : '';
    return active && { mode: track.mode, text: active };
  });
  assert.deepEqual(cue, { mode: 'showing', text: MIDDLE_CUE });

  await engine.follow(`Back to ${FOLDER}`);
  await waitFor(engine, 'the folder again', (name) => document.querySelector('h1')?.textContent === name &&
    !!document.querySelector('.entry--video'), FOLDER);
  assert.equal(await engine.call(() => document.querySelector('video')), null);

  // The browser's own back button returns to the video, then to the folder.
  await engine.back();
  await waitFor(engine, 'the video after going back', (name) => document.querySelector('h1')?.textContent === name &&
    !!document.querySelector('video'), VIDEO);
  await engine.back();
  await waitFor(engine, 'the folder after going back', (name) => document.querySelector('h1')?.textContent === name, FOLDER);
}

export function cleanUp(...dirs) {
  for (const dir of dirs) if (dir) rmSync(dir, { recursive: true, force: true });
}
