// What the player tests in both engines check of streaming: a library of files no browser
// plays as they are, made with ffmpeg at test time, and the checks run in the page.
//
// Each picture is dark with one bright block, ten pixels wide, whose place tells the second it
// was made at (block n in second n), so the row read after a seek says whether the right
// picture is shown, whatever colour matrix and range the browser decodes with.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from './support.js';

export const STREAMS = 'Streams';
export const SECONDS = 15;
export const INSIDE_CUE = { text: 'Inside the file', start: 3, end: 6 };
export const BESIDE_CUE = { text: 'Beside the file', start: 8, end: 11 };

// Key frames at uneven distances, as a camera or a TV encoder leaves them.
const KEY_FRAMES = '0,2.3,5.1,6.0,9.7,12.2,14.1';
const PICTURE = `color=c=black:s=160x120:r=25:d=${SECONDS},format=gray,geq=lum='if(eq(floor(X/10)\\,floor(T))\\,235\\,16)',format=yuv420p`;
const SOUND = `sine=frequency=440:duration=${SECONDS}`;

function ffmpeg(args) {
  const made = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { encoding: 'utf8', timeout: 120_000 });
  assert.equal(made.status, 0, `ffmpeg failed: ${made.stderr}`);
}

const h264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-force_key_frames', KEY_FRAMES];

// The files, by name, with what a viewer should be told of each.
export const SOURCES = [
  // AC-3 5.1 (default, English) and AAC (German): Chromium hears only the stream's AAC.
  { name: 'Film AC-3.mkv', tracks: ['English · Surround 5.1', 'German'] },
  { name: 'Camera HEVC.mkv', tracks: [] },
  // A TV recording: MPEG-TS, whose times start at 1.4 s.
  { name: 'Recording.ts', tracks: [] },
];

// AC-3 that begins half a second after the picture and stops 2.5 s before it, as a recording's
// or a rip's sound may. It is converted even where the browser plays AC-3, since only
// converted sound can be filled with silence.

export const SHORT_SOUND = { name: 'Short sound.mkv', tracks: [] };

export function makeStreamingLibrary(media) {
  const dir = join(media, STREAMS);
  mkdirSync(dir, { recursive: true });
  ffmpeg([
    '-f', 'lavfi', '-i', PICTURE, '-f', 'lavfi', '-i', SOUND, '-map', '0', '-map', '1', '-map', '1', ...h264,
    '-c:a:0', 'ac3', '-ac:a:0', '6', '-c:a:1', 'aac', '-ac:a:1', '2',
    '-metadata:s:a:0', 'language=eng', '-metadata:s:a:0', 'title=Surround 5.1', '-metadata:s:a:1', 'language=ger',
    '-disposition:v:0', 'default', '-disposition:a:0', 'default', '-disposition:a:1', '0',
    join(dir, SOURCES[0].name),
  ]);
  ffmpeg([
    '-f', 'lavfi', '-i', PICTURE, '-f', 'lavfi', '-i', SOUND,
    '-c:v', 'libx265', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-x265-params', 'log-level=error:keyint=75',
    '-c:a', 'aac', join(dir, SOURCES[1].name),
  ]);
  ffmpeg(['-f', 'lavfi', '-i', PICTURE, '-f', 'lavfi', '-i', SOUND, ...h264, '-c:a', 'aac', '-f', 'mpegts', join(dir, SOURCES[2].name)]);
  ffmpeg([
    '-f', 'lavfi', '-i', PICTURE, '-itsoffset', '0.5', '-f', 'lavfi', '-i', `sine=frequency=440:duration=${SECONDS - 3}`, ...h264,
    '-c:a', 'ac3', join(dir, SHORT_SOUND.name),
  ]);
  // Subtitles inside the file (SubRip, on by default) and a .srt beside it.
  const srt = (cue) => `1\n00:00:0${cue.start},000 --> 00:00:${String(cue.end).padStart(2, '0')},000\n${cue.text}\n`;
  const inside = join(dir, 'inside.srt');
  writeFileSync(inside, srt(INSIDE_CUE));
  ffmpeg([
    '-f', 'lavfi', '-i', PICTURE, '-f', 'lavfi', '-i', SOUND, '-i', inside, '-map', '0', '-map', '1', '-map', '2', ...h264,
    '-c:a', 'aac', '-c:s', 'srt', '-metadata:s:s:0', 'language=eng', '-disposition:s:0', 'default', join(dir, 'Subtitled.mkv'),
  ]);
  spawnSync('rm', [inside]);
  writeFileSync(join(dir, 'Subtitled.srt'), srt(BESIDE_CUE));
  return dir;
}

export const videoPage = (serverUrl, name) => `${serverUrl}?video=${encodeURIComponent(`${STREAMS}/${name}`)}`;

// In the page: the second the shown picture was made at, from its brightest block.
function pictureSecond() {
  const v = document.querySelector('video');
  const canvas = document.createElement('canvas');
  canvas.width = v.videoWidth;
  canvas.height = v.videoHeight;
  const context = canvas.getContext('2d');
  context.drawImage(v, 0, 0);
  const row = context.getImageData(0, canvas.height >> 1, canvas.width, 1).data;
  const blocks = Array.from({ length: canvas.width / 10 }, (_, n) => row[(n * 10 + 5) * 4]);
  return { second: blocks.indexOf(Math.max(...blocks)), time: v.currentTime, blocks };
}

// The same, false until the picture is the one of the current time. (Each check runs in the
// page on its own, so it cannot call the one above.)
function pictureMatches() {
  const v = document.querySelector('video');
  const canvas = document.createElement('canvas');
  canvas.width = v.videoWidth;
  canvas.height = v.videoHeight;
  const context = canvas.getContext('2d');
  context.drawImage(v, 0, 0);
  const row = context.getImageData(0, canvas.height >> 1, canvas.width, 1).data;
  const blocks = Array.from({ length: canvas.width / 10 }, (_, n) => row[(n * 10 + 5) * 4]);
  const second = blocks.indexOf(Math.max(...blocks));
  return blocks[second] > 128 && second === Math.floor(v.currentTime) && { second, time: v.currentTime };
}

// The cuts of the stream the page plays, from its media playlist: where each segment starts.
async function segmentStarts() {
  const master = performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.includes('/api/hls/master.m3u8')).pop();
  const text = await (await fetch(master)).text();
  const media = new URL(text.split('\n').find((line) => line.startsWith('media.m3u8')), master);
  const durations = [...(await (await fetch(media)).text()).matchAll(/#EXTINF:([\d.]+),/g)].map((m) => Number(m[1]));
  const starts = [0];
  for (const d of durations.slice(0, -1)) starts.push(starts.at(-1) + d);
  return { starts, total: durations.reduce((a, b) => a + b, 0) };
}

async function seekAndLook(engine, fraction) {
  await engine.call((f) => {
    const v = document.querySelector('video');
    v.currentTime = v.duration * f;
  }, fraction);
  await waitFor(engine, `the seek to ${fraction * 100} %`, (f) => {
    const v = document.querySelector('video');
    return !v.seeking && v.readyState >= 2 && Math.abs(v.currentTime - v.duration * f) < 0.3;
  }, fraction);
  // A frame or two may still be on its way to the screen after `seeked`.
  return waitFor(engine, `the picture at ${fraction * 100} %`, pictureMatches, null, 10_000).catch(async (error) => {
    throw new Error(`${error.message}; picture ${JSON.stringify(await engine.call(pictureSecond))}`);
  });
}

// Opens the video, seeks to 50 % and 90 % and looks at the picture there, plays across the
// last cut to the end, and listens to the sound; with `seams`, for a drop where one piece of
// sound meets the next.
export async function playStream(engine, serverUrl, source, { playback = 'hls hls.js', seams = true } = {}) {
  await engine.open(videoPage(serverUrl, source.name));
  // A message instead of the video ends the wait at once, and is what the failure shows.
  const started = await waitFor(engine, 'the stream to start', () => {
    const v = document.querySelector('video');
    const message = document.querySelector('.message')?.textContent;
    return message || (v && v.readyState >= 1 && Number.isFinite(v.duration) && v.dataset.playback);
  });
  assert.equal(started, playback);
  const duration = await engine.call(() => document.querySelector('video').duration);
  assert.ok(Math.abs(duration - SECONDS) < 0.2, `duration ${duration}`);
  if (source.tracks.length) {
    const offered = await engine.call(() => [...document.querySelectorAll('#audio-track option')].map((o) => o.textContent));
    assert.deepEqual(offered, source.tracks);
  }

  // The seeks start from rest at the first picture, before any playing: WebKitGTK lands a seek
  // made just after pause() off by the time played when its pipeline is still pausing (as it
  // is under load), and fails one made before the first picture with a media error. Under load
  // it once lost a seek made while the first piece of a late sound (made by two runs) was still
  // coming, so the first second, picture and sound, is buffered first.
  await waitFor(engine, 'the first picture and second', () => {
    const v = document.querySelector('video');
    return v.readyState >= 2 && v.buffered.length > 0 && v.buffered.end(0) >= 1;
  });
  const middle = await seekAndLook(engine, 0.5);
  const late = await seekAndLook(engine, 0.9);

  // Across the last cut, and on to the end: no stall, nothing hanging at the end.
  const { starts, total } = await engine.call(segmentStarts);
  assert.ok(Math.abs(total - duration) < 0.1, `the segments sum to ${total}, the video lasts ${duration}`);
  const from = starts.at(-1) - 1;
  // Plays only once the seek is done: WebKitGTK may never end a seek and play() asked together.
  await engine.call((at) => {
    document.querySelector('video').currentTime = at;
  }, from);
  await waitFor(engine, 'the seek before the last cut', (at) => {
    const v = document.querySelector('video');
    return !v.seeking && v.readyState >= 2 && Math.abs(v.currentTime - at) < 0.3;
  }, from);
  await engine.call(() => document.querySelector('video').play());
  await waitFor(engine, 'the end of the video', () => document.querySelector('video').ended);

  // Last, since the element's sound then goes through the page's audio graph for good.
  let heard = await engine.call(listen);
  assert.ok(heard.peak > 0.05, `the sine is heard: ${JSON.stringify(heard)}`);
  if (seams) {
    // A piece of sound that begins with its encoder's priming lays near-silence over the last
    // frame of the piece before, every second, and every time; a loaded machine's own glitch
    // does not come back.
    if (heard.lowest <= 0.5) heard = await engine.call(listen);
    assert.ok(heard.lowest > 0.5, `the sine holds across the pieces of sound: ${JSON.stringify(heard)}`);
  }
  return { middle, late, starts, peak: heard.peak };
}

// In the page: plays from 1 s for two seconds (across two pieces of sound alone) with the
// sound captured, and gives the loudest sample (the sources' sine has a peak of 1/8) and the
// weakest 10 ms against the usual 10 ms. The sound is all there first, so a slow run cannot
// starve the player into a gap of its own.
async function listen() {
  const v = document.querySelector('video');
  if (!window.listening) {
    // Once: an element's sound can be taken into one audio graph only.
    const context = new AudioContext();
    const capture = context.createScriptProcessor(2048, 1, 1);
    window.listening = { context, chunks: null };
    capture.onaudioprocess = (e) => window.listening.chunks?.push(Float32Array.from(e.inputBuffer.getChannelData(0)));
    context.createMediaElementSource(v).connect(capture);
    capture.connect(context.destination);
  }
  const { context } = window.listening;
  v.currentTime = 1;
  const ahead = performance.now() + 30_000;
  const held = () => [...Array(v.buffered.length).keys()].some((i) => v.buffered.start(i) <= 1 && v.buffered.end(i) >= 3.5);
  while (!held()) {
    if (performance.now() > ahead) throw new Error('1 s to 3.5 s was not buffered within 30 s');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await context.resume();
  const chunks = [];
  window.listening.chunks = chunks;
  await v.play();
  await new Promise((resolve) => setTimeout(resolve, 2000));
  v.pause();
  window.listening.chunks = null;
  const samples = chunks.flatMap((c) => [...c]);
  let peak = 0;
  for (const x of samples) peak = Math.max(peak, Math.abs(x));
  // Blocks of 10 ms from 0.1 s after the sine is first heard (the start has a ramp of its own)
  // to the last whole one before the pause.
  const block = Math.round(context.sampleRate / 100);
  const first = Math.max(samples.findIndex((x) => Math.abs(x) > peak / 2), 0);
  const levels = [];
  for (let at = first + 10 * block; at + 2 * block <= samples.length; at += block) {
    let sum = 0;
    for (let i = at; i < at + block; i += 1) sum += samples[i] * samples[i];
    levels.push(Math.sqrt(sum / block));
  }
  const sorted = [...levels].sort((a, b) => a - b);
  const usual = sorted[Math.floor(sorted.length / 2)] || 0;
  return { peak, lowest: usual ? sorted[0] / usual : 0, blocks: levels.length };
}

// Switches to the second sound track mid-film: a new playlist, from the same place.
export async function switchTrack(engine, serverUrl, source) {
  await engine.open(videoPage(serverUrl, source.name));
  await waitFor(engine, 'the stream', () => document.querySelector('video')?.readyState >= 2);
  await engine.call(() => {
    document.querySelector('video').currentTime = 8.5;
  });
  await waitFor(engine, 'the seek', () => {
    const v = document.querySelector('video');
    return !v.seeking && v.readyState >= 2 && Math.abs(v.currentTime - 8.5) < 0.3;
  });
  await engine.call(() => {
    const select = document.querySelector('#audio-track');
    select.value = select.options[1].value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
  const after = await waitFor(engine, 'the second track, at the same place', () => {
    const v = document.querySelector('video');
    const asked = performance.getEntriesByType('resource').some((e) => /master\.m3u8\?.*&track=2$/.test(e.name));
    return asked && !v.seeking && v.readyState >= 2 && { time: v.currentTime, note: document.querySelector('.note')?.textContent };
  });
  assert.ok(Math.abs(after.time - 8.5) < 1, `resumed at ${after.time}`);
  return after;
}

// Each text subtitle shows as cues at its times: the one inside the file is on by itself,
// the .srt beside it once chosen.
export async function showSubtitles(engine, serverUrl) {
  await engine.open(videoPage(serverUrl, 'Subtitled.mkv'));
  await waitFor(engine, 'the tracks', () => {
    const v = document.querySelector('video');
    // Seeks only after the first picture (see playStream).
    return v && v.readyState >= 2 && v.textTracks.length === 2;
  });
  const labels = await engine.call(() => [...document.querySelector('video').textTracks].map((t) => [t.label, t.language, t.mode]));
  assert.deepEqual(labels, [['English', 'en', 'showing'], ['Subtitled.srt', 'und', 'disabled']]);
  const cueAt = async (index, cue) => {
    await engine.call(([i, at]) => {
      const v = document.querySelector('video');
      [...v.textTracks].forEach((t, n) => (t.mode = n === i ? 'showing' : 'disabled'));
      v.currentTime = at;
    }, [index, (cue.start + cue.end) / 2]);
    return waitFor(engine, `the cue "${cue.text}"`, (i) => {
      const v = document.querySelector('video');
      const active = v.seeking ? null : v.textTracks[i].activeCues?.[0];
      return active && { text: active.text, start: active.startTime, end: active.endTime };
    }, index);
  };
  // Within a frame: ffmpeg may shift a muxed stream by its first packet's time.
  for (const [index, cue] of [[0, INSIDE_CUE], [1, BESIDE_CUE]]) {
    const seen = await cueAt(index, cue);
    assert.equal(seen.text, cue.text);
    assert.ok(Math.abs(seen.start - cue.start) < 0.05 && Math.abs(seen.end - cue.end) < 0.05, `${cue.text}: ${JSON.stringify(seen)}`);
  }
}
