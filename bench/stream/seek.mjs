// Seek to first frame in Debian's Chromium, the way a viewer meets it: the same random points of
// the same content, once remuxed on the fly (hls.js over the stream playlist) and once as a plain
// MP4 streamed by byte range (the browser's own player). Prints one line per kind:
//   KIND p50-ms p95-ms ms,ms,...
// With COPY-ID (an MKV whose sound the browser plays), a third line "copy ..." gives the same
// seeks where nothing is encoded, which tells the remux's own cost from the sound's encoding.
// Usage: node seek.mjs BASE-URL HLS-JS-PATH MKV-ID MP4-ID POINTS SEED [COPY-ID]
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

// The page's own copy of playwright-core (frontend/node_modules): the benchmark adds none.
const frontend = join(dirname(fileURLToPath(import.meta.url)), '../../frontend/package.json');
const playwright = await import(pathToFileURL(createRequire(frontend).resolve('playwright-core')).href);
const chromium = playwright.chromium ?? playwright.default.chromium;

const [base, hlsPath, mkvId, mp4Id, pointsText, seedText, copyId] = process.argv.slice(2);
const points = Number(pointsText || 10);
let seed = Number(seedText || 1);
// A small deterministic generator: both kinds seek to the same places in one round.
function random() {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}

const profile = mkdtempSync(join(tmpdir(), 'vidmora-seek-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.VIDMORA_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--autoplay-policy=no-user-gesture-required',
  ],
});

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
}

try {
  const page = await context.newPage();
  await page.goto(`${base}/api/files`);
  await page.addScriptTag({ path: hlsPath });
  const fractions = Array.from({ length: points }, () => 0.02 + random() * 0.93);
  for (const kind of copyId ? ['hls', 'mp4', 'copy'] : ['hls', 'mp4']) {
    const times = await page.evaluate(
      async ({ kind, base, mkvId, mp4Id, copyId, fractions }) => {
        const video = document.createElement('video');
        video.muted = true;
        document.body.append(video);
        const once = (target, name, ms) =>
          new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`${kind}: no ${name} in ${ms} ms`)), ms);
            target.addEventListener(name, () => (clearTimeout(timer), resolve()), { once: true });
          });
        let hls = null;
        if (kind !== 'mp4') {
          // As the player page makes it (frontend/player/stream.js).
          hls = new window.Hls({ enableWorker: false, maxFragLookUpTolerance: 0 });
          const q = `id=${encodeURIComponent(kind === 'hls' ? mkvId : copyId)}&video=h264&audio=aac`;
          hls.loadSource(`${base}/api/hls/master.m3u8?${q}`);
          hls.attachMedia(video);
        } else {
          video.src = `${base}/api/video?id=${encodeURIComponent(mp4Id)}`;
        }
        await once(video, 'loadeddata', 30000);
        await video.play();
        const out = [];
        for (const f of fractions) {
          const start = performance.now();
          const seeked = once(video, 'seeked', 30000);
          video.currentTime = f * video.duration;
          await seeked;
          // The first frame of the new place on screen, not only the seek's bookkeeping.
          await new Promise((resolve) => {
            const timer = setTimeout(resolve, 2000);
            video.requestVideoFrameCallback(() => (clearTimeout(timer), resolve()));
          });
          out.push(performance.now() - start);
        }
        if (hls) hls.destroy();
        video.remove();
        return out;
      },
      { kind, base, mkvId, mp4Id, copyId, fractions },
    );
    const sorted = [...times].sort((a, b) => a - b);
    console.log(
      `${kind} ${percentile(sorted, 0.5).toFixed(0)} ${percentile(sorted, 0.95).toFixed(0)} ` +
        times.map((t) => t.toFixed(0)).join(','),
    );
  }
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
