// The player page as the real vidmora-serve hands it out on loopback, in WebKitGTK (the
// engine of Safari) on a private Xvfb, driven through webkit-driver.py.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { FRONTEND, cleanUp, makeLibrary, startServer, tempDir, walkThrough } from './support.js';
import { SHORT_SOUND, SOURCES, makeStreamingLibrary, playStream, showSubtitles } from './streaming.js';

const PYTHON = '/usr/bin/python3';
const DRIVER = join(FRONTEND, 'tests', 'player', 'webkit-driver.py');
const STEP = { timeout: 180_000 };
const CALL_LIMIT = 30_000;

// Stops a child we started, by its pid: SIGTERM, then SIGKILL after a grace period.
function stopChild(child, grace = 5_000) {
  return new Promise((done) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return done();
    const killer = setTimeout(() => child.kill('SIGKILL'), grace);
    child.once('exit', () => {
      clearTimeout(killer);
      done();
    });
    child.kill('SIGTERM');
  });
}

// Xvfb picks a free display itself and writes its number to fd 3 once it takes clients, so
// parallel runs (other checkouts' too) never race for one nor connect before it is up.
function startXvfb(limit = 15_000) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  xvfb.stderr.on('data', (chunk) => (stderr += chunk));
  return new Promise((resolve, reject) => {
    let number = '';
    let settled = false;
    const settle = (error) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      xvfb.removeListener('exit', ended);
      xvfb.stdio[3].destroy();
      if (!error) return resolve({ display: `:${number.trim()}`, process: xvfb });
      // Not started at all ('error'): there is no process to stop.
      if (xvfb.pid === undefined) return reject(error);
      stopChild(xvfb).then(() => reject(new Error(`${error.message}:\n${stderr}`)));
    };
    const timer = setTimeout(() => settle(new Error(`Xvfb reported no display within ${limit} ms`)), limit);
    const ended = (code, signal) => settle(new Error(`Xvfb ended (${code ?? signal}) before it reported a display`));
    xvfb.once('exit', ended);
    xvfb.once('error', (error) => settle(error));
    xvfb.stdio[3].on('data', (chunk) => {
      number += chunk;
      if (number.includes('\n')) settle(null);
    });
  });
}

function startDriver(display) {
  const child = spawn(PYTHON, [DRIVER], {
    env: { ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1', GSETTINGS_BACKEND: 'memory' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const waiting = new Map();
  const console = [];
  let nextId = 1;
  let ended = null;
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (!line.startsWith('@@')) {
      console.push(line);
      return;
    }
    const message = JSON.parse(line.slice(2));
    const settle = waiting.get(message.id);
    waiting.delete(message.id);
    if (!settle) return;
    if (message.ok) settle.resolve(message.value);
    else settle.reject(new Error(message.error));
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  child.once('exit', (code, signal) => {
    ended = new Error(`WebKit driver ended (${code ?? signal}):\n${stderr}\n${console.join('\n')}`);
    for (const settle of waiting.values()) settle.reject(ended);
    waiting.clear();
  });

  const send = (request) =>
    new Promise((resolve, reject) => {
      if (ended) return reject(ended);
      const id = nextId++;
      const limit = setTimeout(() => {
        waiting.delete(id);
        // What was asked, so a hang names its step.
        const what = request.url ?? request.body.replace(/\s+/g, ' ').slice(0, 160);
        reject(new Error(`WebKit gave no answer to ${request.op} ${what} within ${CALL_LIMIT} ms`));
      }, CALL_LIMIT);
      waiting.set(id, {
        resolve: (v) => (clearTimeout(limit), resolve(v)),
        reject: (e) => (clearTimeout(limit), reject(e)),
      });
      child.stdin.write(`${JSON.stringify({ id, ...request })}\n`);
    });

  const call = (fn, arg) => send({ op: 'call', body: `return await (${fn.toString()})(${JSON.stringify(arg ?? null)});` });
  return {
    console,
    stop: async () => {
      child.stdin.end();
      await stopChild(child);
    },
    engine: {
      open: (url) => send({ op: 'open', url }),
      call,
      follow: (name) =>
        call((text) => {
          const named = (a) => {
            const copy = a.cloneNode(true);
            copy.querySelectorAll('[aria-hidden="true"], .visually-hidden').forEach((e) => e.remove());
            return copy.textContent.trim() === text;
          };
          const link = [...document.querySelectorAll('main a, nav a')].find(named);
          if (!link) throw new Error(`no link named ${text}`);
          link.click();
        }, name),
      back: () => call(() => history.back()),
    },
  };
}

let root;
let library;
let server;
let xvfb;
let driver;

before(async () => {
  assert.ok(existsSync(PYTHON), 'needs /usr/bin/python3 with python3-gi and gir1.2-webkit2-4.1');
  root = tempDir('vidmora-player-webkit-');
  library = makeLibrary(root);
  makeStreamingLibrary(library.media);
  mkdirSync(join(root, 'home'));
  server = await startServer({ home: join(root, 'home'), media: library.media });
  xvfb = await startXvfb();
  driver = startDriver(xvfb.display);
}, STEP);

after(async () => {
  await driver?.stop();
  await stopChild(xvfb?.process);
  await server?.stop();
  cleanUp(root);
});

describe('player page in WebKitGTK', () => {
  it('browses, plays, seeks to a subtitle and comes back', STEP, async () => {
    await walkThrough(driver.engine, server.url);
    const refused = driver.console.filter((line) => /refused|security policy|error/i.test(line));
    assert.deepEqual(refused, []);
  });
});

// WebKitGTK has MediaSource through GStreamer and no HLS of its own: hls.js plays the streams,
// and GStreamer decodes HEVC and AC-3, so those are copied, not converted.
describe('streaming in WebKitGTK through hls.js', () => {
  const complaints = () => driver.console.filter((line) => line.includes('[Player]') || /refused|security policy/i.test(line));
  for (const source of [...SOURCES, SHORT_SOUND]) {
    it(`plays ${source.name} with sound, shows the right picture at 50 % and 90 %, and plays to its end`, STEP, async () => {
      // WebKitGTK's sound taken into an audio graph skips on its own (its clock ran 3.3 s in a
      // capture of 2), so it cannot tell a seam: it is listened to for the sine alone.
      await playStream(driver.engine, server.url, source, { seams: false });
      const note = await driver.engine.call(() => document.querySelector('.note').textContent);
      assert.equal(
        note,
        source === SHORT_SOUND
          ? 'Streamed for this browser: picture as it is, sound converted to AAC.'
          : 'Streamed for this browser as it is, without converting.',
      );
      assert.deepEqual(complaints(), []);
    });
  }

  it('shows a subtitle inside an MKV and a .srt beside it as cues at their times', STEP, async () => {
    await showSubtitles(driver.engine, server.url);
    assert.deepEqual(complaints(), []);
  });
});
