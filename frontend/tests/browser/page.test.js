// The built page in Debian's Chromium, with the fake shell bridge injected
// before any page script, served from frontend/dist on loopback.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../chromium.js';
import { serveFolder } from './serve.js';

const FRONTEND = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const DIST = join(FRONTEND, 'dist');
const ARTIFACTS = process.env.VIDMORA_ARTIFACTS || join(FRONTEND, 'test-artifacts');
const FAKE_BRIDGE = readFileSync(join(FRONTEND, 'dev', 'fake-bridge.js'), 'utf8');
const STEP = { timeout: 60_000 };

const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

// Newest modification time among the files a build reads.
function newestSource() {
  const inputs = ['index.html', 'vite.config.js', 'vite.shared.js', 'package-lock.json', 'tools/hex-asset-names.js'];
  const srcDir = join(FRONTEND, 'src');
  inputs.push(...readdirSync(srcDir).map((name) => join('src', name)));
  return Math.max(...inputs.map((name) => statSync(join(FRONTEND, name)).mtimeMs));
}

// Builds the page when it is missing or older than its sources, so the test
// never judges a stale build.
function ensureBuilt() {
  const index = join(DIST, 'index.html');
  if (existsSync(index) && statSync(index).mtimeMs >= newestSource()) return;
  const run = spawnSync('npm', ['run', '--silent', 'build'], {
    cwd: FRONTEND,
    encoding: 'utf8',
    timeout: 120_000,
  });
  if (run.status !== 0) {
    throw new Error(`frontend/dist is missing or stale and "npm run build" failed:\n${run.stdout}\n${run.stderr}`);
  }
}

let server;
let context;
let userDataDir;

before(async () => {
  ensureBuilt();
  mkdirSync(ARTIFACTS, { recursive: true });
  server = await serveFolder(DIST);
  userDataDir = mkdtempSync(join(tmpdir(), 'vidmora-chromium-'));
  context = await launchChromium(userDataDir);
  context.setDefaultTimeout(10_000);
  await context.addInitScript({
    content: `${FAKE_BRIDGE}\nwindow.vidmora = VidmoraFakeBridge.create();`,
  });
});

after(async () => {
  await context?.close();
  await server?.close();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

// A fresh page, a fresh fake bridge; script errors fail the test.
async function openPage({ width = 1024, height = 768, setup } = {}) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().startsWith('[React] ')) errors.push(msg.text());
  });
  if (setup) await page.addInitScript(setup);
  await page.goto(server.url);
  await page.waitForSelector('.app');
  return { page, errors };
}

const style = (page, selector, props) =>
  page.$eval(
    selector,
    (el, names) => {
      const cs = getComputedStyle(el);
      return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim()]));
    },
    props,
  );

const box = (page, selector) =>
  page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });

async function centre(page, selector) {
  const b = await box(page, selector);
  return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
}

const dropAt = (page, { x, y }, paths) =>
  page.evaluate(([px, py, list]) => window.vidmora.drop(px, py, list), [x, y, paths]);

describe('built files', () => {
  it('are one document, one script, one stylesheet and the font, hex-hashed under /assets/', () => {
    const assets = readdirSync(join(DIST, 'assets')).sort();
    assert.equal(assets.length, 3, assets.join(', '));
    const [js, css, font] = [/^index\.[0-9a-f]{8}\.js$/, /^index\.[0-9a-f]{8}\.css$/, /^nunito-latin-regular\.[0-9a-f]{8}\.woff2$/]
      .map((re) => assets.find((name) => re.test(name)));
    assert.ok(js && css && font, assets.join(', '));
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    assert.match(html, /<html lang="en">/);
    assert.ok(html.includes(`<script type="module" crossorigin src="/assets/${js}"></script>`), html);
    assert.ok(html.includes(`href="/assets/${css}"`), html);
    assert.match(html, /<div id="root"><\/div>/);
    const sheet = readFileSync(join(DIST, 'assets', css), 'utf8');
    assert.ok(sheet.includes(`url(/assets/${font})`), 'the stylesheet names the font by its absolute path');
    assert.ok(readFileSync(join(DIST, 'assets', font)).subarray(0, 4).equals(Buffer.from('wOF2')));
  });
});

describe('page in Chromium', () => {
  it('centres a 480 px column in a 1024 px window and fills a narrow one', STEP, async () => {
    const wide = await openPage();
    const clientWidth = await wide.page.evaluate(() => document.documentElement.clientWidth);
    const column = await box(wide.page, '.app__content');
    assert.equal(column.width, 480);
    assert.equal(column.left, (clientWidth - 480) / 2);
    const tabs = await box(wide.page, '.tabs-bar');
    assert.equal(tabs.top, 0);
    assert.equal(tabs.width, clientWidth);
    assert.deepEqual(wide.errors, []);
    await wide.page.screenshot({ path: join(ARTIFACTS, 'converter.png'), fullPage: true });
    await wide.page.close();

    const narrow = await openPage({ width: 400 });
    const narrowWidth = await narrow.page.evaluate(() => document.documentElement.clientWidth);
    assert.equal((await box(narrow.page, '.app__content')).width, narrowWidth);
    const zone = await box(narrow.page, '.dropzone');
    assert.equal(zone.left, 32);
    assert.equal(zone.width, narrowWidth - 64);
    await narrow.page.close();
  });

  it('draws the frame, tab bar and converter screen in their colours', STEP, async () => {
    const { page, errors } = await openPage();
    const expectations = [
      ['html', { 'background-color': rgb('#fafafc'), color: rgb('#1a1a2e'), 'text-align': 'center' }],
      ['.app', { 'background-color': rgb('#fafafc'), 'font-family': 'system-ui, -apple-system, sans-serif' }],
      ['.tabs-bar', { position: 'sticky', 'background-color': rgb('#e8ecf1'), 'border-bottom': `1px solid ${rgb('#d0d6de')}`, 'z-index': '10' }],
      ['.tab--active', { 'background-color': rgb('#ffffff'), color: rgb('#2d5aa0'), 'box-shadow': `${rgb('#ffffff')} 0px -1px 0px 0px` }],
      ['.tab:not(.tab--active)', { 'background-color': 'rgba(0, 0, 0, 0)', color: rgb('#3d3d4a') }],
      ['.tab:first-child .tab__separator', { display: 'none' }],
      ['.tab:nth-child(2) .tab__separator', { width: '1px', 'background-color': rgb('#b8c4d4'), height: '20px' }],
      ['.tab:nth-child(2) .tab__close', { color: rgb('#5c5c6d'), opacity: '0.8' }],
      ['.header h1', { color: rgb('#1a1a2e'), 'font-weight': '700', 'font-size': '28px' }],
      ['.subtitle', { color: rgb('#5c5c6d') }],
      ['.dropzone', { 'border-top': `2px dashed ${rgb('#b8b8c4')}`, 'background-color': rgb('#ffffff'), 'border-radius': '12px', '--drop-target': 'drop' }],
      ['.dropzone p', { color: rgb('#5c5c6d') }],
      ['.btn-outline', { 'background-color': rgb('#ffffff'), color: rgb('#3d3d4a'), 'border-top': `1px solid ${rgb('#b8b8c4')}` }],
      ['.btn-primary', { 'background-color': rgb('#4a7bc8'), color: rgb('#ffffff'), opacity: '0.5', cursor: 'not-allowed' }],
      ['.output-hint', { color: rgb('#7a7a8a'), 'word-break': 'break-all' }],
      ['.option-row', { color: rgb('#3d3d4a'), display: 'flex' }],
    ];
    for (const [selector, want] of expectations) {
      assert.deepEqual(await style(page, selector, Object.keys(want)), want, selector);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('loads the Nunito file the stylesheet names', STEP, async () => {
    const { page } = await openPage();
    const before = server.requests.filter((p) => p.endsWith('.woff2')).length;
    const faces = await page.evaluate(async () => {
      await document.fonts.load('16px Nunito');
      await document.fonts.ready;
      return [...document.fonts].map((f) => [f.family.replace(/"/g, ''), f.weight, f.style, f.status]);
    });
    assert.deepEqual(faces, [['Nunito', '400', 'normal', 'loaded']]);
    assert.equal(await page.evaluate(() => document.fonts.check('16px Nunito')), true);
    assert.ok(server.requests.filter((p) => p.endsWith('.woff2')).length > before, 'the font was fetched');
    await page.close();
  });

  it('keeps the tab bar at the top while the manual scrolls', STEP, async () => {
    const { page, errors } = await openPage({ height: 360 });
    await page.click('.tab:nth-child(3)');
    await page.waitForSelector('.manual');
    assert.equal(await page.$eval('.manual', (el) => getComputedStyle(el).textAlign), 'left');
    assert.deepEqual(await style(page, '.manual__text code', ['background-color', 'color']), {
      'background-color': rgb('#e8ecf1'),
      color: rgb('#2d5aa0'),
    });
    assert.equal(await page.$eval('.manual__heading', (el) => getComputedStyle(el).marginTop), '0px');
    // Intro and paragraphs set only the space below; above them a paragraph's own 1em stays.
    assert.deepEqual(await style(page, '.manual__intro', ['margin-top', 'margin-bottom']), {
      'margin-top': '15.2px',
      'margin-bottom': '24px',
    });
    assert.deepEqual(await style(page, '.manual__text', ['margin-top', 'margin-bottom']), {
      'margin-top': '14.4px',
      'margin-bottom': '8px',
    });
    await page.screenshot({ path: join(ARTIFACTS, 'manual.png'), fullPage: true });
    await page.evaluate(() => window.scrollTo(0, 250));
    await page.waitForFunction(() => window.scrollY === 250);
    assert.equal((await box(page, '.tabs-bar')).top, 0);
    assert.ok((await box(page, '.header')).top < 0, 'the header scrolled away under the bar');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('lights the drop zone while a drag hovers and takes only drops on it', STEP, async () => {
    const { page, errors } = await openPage();
    const zone = await centre(page, '.dropzone');
    const header = await centre(page, '.header');

    assert.equal(await page.evaluate(([x, y]) => window.vidmora.dragOver(x, y), [zone.x, zone.y]), true);
    assert.match(await page.getAttribute('.dropzone', 'class'), /\bdrop-target-active\b/);
    // Both ease over 0.2 s.
    await page.waitForFunction(
      ([bg, border]) => {
        const cs = getComputedStyle(document.querySelector('.dropzone'));
        return cs.backgroundColor === bg && cs.borderTopColor === border;
      },
      [rgb('#f8faff'), rgb('#4a7bc8')],
    );
    await page.evaluate(() => window.vidmora.dragLeave());
    await page.waitForFunction(() => !document.querySelector('.drop-target-active'), null, { timeout: 1000 });

    assert.equal(await dropAt(page, header, ['/v/outside.mp4']), false);
    assert.equal(await page.$('.file-name'), null);
    assert.equal(await dropAt(page, zone, ['/v/Inside.MOV']), true);
    assert.equal(await page.textContent('.file-name'), '\u{1F4C4} Inside.MOV');

    await page.click('.tab:nth-child(3)');
    assert.equal(await dropAt(page, zone, ['/v/while-manual.mp4']), false);
    await page.click('.tab:nth-child(1)');
    assert.equal(await page.textContent('.file-name'), '\u{1F4C4} Inside.MOV');

    // The zone's own hover look under the mouse, with no drag at all.
    await page.hover('.dropzone p');
    await page.waitForFunction(
      (want) => getComputedStyle(document.querySelector('.dropzone')).borderTopColor === want,
      rgb('#4a7bc8'),
    );
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('runs a conversion with the bar, the elapsed time and the success line', STEP, async () => {
    const { page, errors } = await openPage({
      setup: () => {
        window.addEventListener('DOMContentLoaded', () => {
          window.vidmora
            .resolveWith('SelectVideoFiles', ['/Users/demo/Movies/Holiday Trip.mkv'])
            .resolveWith('SelectOutputFolder', '/Users/demo/Converted')
            .resolveWith('GetConversionProgress', { progress: 42.5, status: 'converting', error: '' });
        });
      },
    });
    await page.click('text=Select video file');
    await page.waitForSelector('.file-name');
    await page.click('text=Select output folder');
    await page.waitForSelector('text=\u2713 Output folder selected');
    await page.click('.btn-primary');
    await page.waitForFunction(() => document.querySelector('.progress-text')?.textContent === '43%');
    await page.waitForFunction(() => document.querySelector('.elapsed-time')?.textContent === 'Elapsed: 0:01', null, { timeout: 3000 });
    await page.waitForFunction(() => document.querySelector('.progress-fill').getBoundingClientRect().width > 0);
    const fill = await page.$eval('.progress-fill', (el) => el.style.width);
    assert.equal(fill, '42.5%');
    assert.deepEqual(await style(page, '.progress-bar', ['background-color', 'height']), {
      'background-color': rgb('#e4e4eb'),
      height: '8px',
    });
    assert.equal((await style(page, '.progress-fill', ['background-color']))['background-color'], rgb('#4a7bc8'));
    assert.equal(await page.textContent('.btn-primary'), 'Converting\u2026');
    // One file draws no list; its one addition is Cancel, on the bar's line.
    assert.equal(await page.$('.queue'), null);
    const bar = await box(page, '.progress-bar');
    const cancel = await box(page, '.progress-wrap button');
    assert.equal(await page.textContent('.progress-wrap button'), 'Cancel');
    assert.ok(cancel.left > bar.left + bar.width, 'Cancel is right of the bar');
    assert.ok(Math.abs(cancel.top + cancel.height / 2 - (bar.top + bar.height / 2)) < 2, 'on the same line');
    await page.screenshot({ path: join(ARTIFACTS, 'converting.png'), fullPage: true });

    const calls = await page.evaluate(() => window.vidmora.callsOf('Convert'));
    assert.deepEqual(calls, [['/Users/demo/Movies/Holiday Trip.mkv', '/Users/demo/Converted', true]]);

    await page.evaluate(() => window.vidmora.emit('conversion:done', { video_path: '/Users/demo/Converted/Holiday Trip.mp4' }));
    await page.waitForSelector('.status-done');
    assert.equal((await style(page, '.status-done', ['color']))['color'], rgb('#2d8a5e'));
    assert.equal(await page.$('.progress-wrap'), null);
    await page.evaluate(() => window.vidmora.emit('conversion:done', { error: 'ffmpeg: exit status 1' }));
    await page.waitForSelector('.error');
    assert.equal((await style(page, '.error', ['color']))['color'], rgb('#c44d4d'));
    await page.screenshot({ path: join(ARTIFACTS, 'finished.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('lists several dropped files under the drop zone, one row each, and acts on a row', STEP, async () => {
    const { page, errors } = await openPage();
    const zone = await centre(page, '.dropzone');
    const long = `/Users/demo/Movies/${'A very long holiday film name '.repeat(4)}.mkv`;
    await page.evaluate(() => window.vidmora.queue.addFolder('/Users/demo/Movies/Season 1', ['E02.mkv', 'E01.mkv']));
    assert.equal(
      await dropAt(page, zone, [long, '/Users/demo/Movies/Season 1', '/Users/demo/Movies/broken.mov', '/Users/demo/notes.txt']),
      true,
    );
    await page.waitForSelector('.queue-row');
    const update = (id, patch) => page.evaluate(([i, p]) => window.vidmora.queue.update(i, p), [id, patch]);
    await update(1, { progress: 37.4, elapsed_seconds: 83, remaining_seconds: 250 });
    await update(1, { state: 'done', elapsed_seconds: 252, video_path: '/Users/demo/Movies/film.mp4' });
    await update(2, { progress: 12, elapsed_seconds: 20, remaining_seconds: 40 });
    await update(4, { state: 'failed', error: 'ffmpeg: exit status 1\n[mov] moov atom not found' });
    await page.waitForFunction(() => document.querySelectorAll('.queue-row--failed').length === 2);

    // Under the drop zone, inside the column, each row's name cut short rather than widening it.
    const zoneBox = await box(page, '.dropzone');
    const list = await box(page, '.queue');
    assert.ok(list.top >= zoneBox.top + zoneBox.height, 'the list is under the drop zone');
    assert.equal(Math.round(list.width), Math.round(zoneBox.width));
    const overflow = await page.$$eval('.queue-row', (rows) => rows.map((r) => r.scrollWidth > r.clientWidth));
    assert.deepEqual(overflow, [false, false, false, false, false]);
    assert.equal(await page.$eval('.queue-row__name', (el) => el.scrollWidth > el.clientWidth), true);
    assert.equal(
      await page.textContent('.queue-row--converting .queue-row__state'),
      '12 % \u00B7 0:20 \u00B7 less than a minute left',
    );
    assert.equal((await style(page, '.queue-row--failed .queue-row__state', ['color']))['color'], rgb('#c44d4d'));

    // The whole failure opens on a click.
    assert.equal(await page.isVisible('.queue-row__full-error'), false);
    await page.click('.queue-row--failed summary');
    await page.waitForSelector('.queue-row__full-error', { state: 'visible' });
    await page.screenshot({ path: join(ARTIFACTS, 'queue.png'), fullPage: true });

    await page.click('role=button[name="Remove E02.mkv"]');
    await page.click('role=button[name="Cancel E01.mkv"]');
    await page.click('role=button[name="Show film.mp4 in folder"]');
    await page.waitForFunction(() => window.vidmora.callsOf('ShowInFolder').length === 1);
    const calls = await page.evaluate(() => ({
      cancel: window.vidmora.callsOf('CancelConversion'),
      show: window.vidmora.callsOf('ShowInFolder'),
    }));
    assert.deepEqual(calls, { cancel: [[3], [2]], show: [[1]] });
    await page.click('text=Clear list');
    await page.waitForFunction(() => !document.querySelector('.queue'));
    assert.equal(await page.textContent('.btn-primary'), 'Start');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('puts the server panel on the middle of three tabs, and only there', STEP, async () => {
    const { page, errors } = await openPage();
    assert.deepEqual(await page.$$eval('.tab__label', (els) => els.map((el) => el.textContent)), [
      'Video Converter',
      'Media Server',
      'Manual',
    ]);
    assert.equal(await page.$$eval('[class*="server-"]', (els) => els.length), 0);
    await page.click('.tab:nth-child(2)');
    await page.waitForSelector('.server-section');
    assert.equal(await page.getAttribute('.tab:nth-child(2)', 'aria-selected'), 'true');
    assert.equal(await page.$('.dropzone'), null);
    assert.deepEqual(await style(page, '.server-section', ['border-top', 'border-radius', 'background-color']), {
      'border-top': `1px solid ${rgb('#e4e4eb')}`,
      'border-radius': '12px',
      'background-color': rgb('#ffffff'),
    });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('draws a QR code that a real decoder reads as the address shown', STEP, async () => {
    const { page, errors } = await openPage({
      setup: () => {
        window.addEventListener('DOMContentLoaded', () => {
          window.vidmora.resolveWith('GetServerConfig', {
            port: 8765,
            media_folder: '/home/demo/Videos',
            server_url: 'http://192.168.1.20:8765',
            server_error: '',
            announced_as: 'brenvik-mac #2',
            announce_error: '',
          });
        });
      },
    });
    await page.click('.tab:nth-child(2)');
    await page.waitForSelector('.server-qr');
    const shown = await page.textContent('a.server-url');
    assert.equal(shown, 'http://192.168.1.20:8765/');
    assert.equal(await page.textContent('.server-status'), `Sharing /home/demo/Videos at ${shown}`);
    assert.equal(await page.textContent('.server-announce'), 'Announced on the network as \u201Cbrenvik-mac #2\u201D');
    const png = join(ARTIFACTS, 'server-qr.png');
    await page.locator('.server-qr').screenshot({ path: png });
    await page.screenshot({ path: join(ARTIFACTS, 'server.png'), fullPage: true });
    const decoded = spawnSync('zbarimg', ['--raw', '--quiet', png], { encoding: 'utf8', timeout: 30_000 });
    assert.equal(decoded.status, 0, `zbarimg (Debian package zbar-tools) found no code: ${decoded.stderr}`);
    assert.equal(decoded.stdout.trim(), shown);

    await page.click('a.server-url');
    await page.waitForFunction(() => window.vidmora.callsOf('OpenServerPage').length === 1);
    assert.equal(page.url(), server.url, 'the page stays; the back end opens the browser');
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The window's content is 1024x768 (the size the shell asks for; decorations are the window
  // manager's, outside it), so the screen's controls must all be in that viewport unscrolled.
  it('keeps the status, address, port, folder and Save in the 1024x768 window in every state', STEP, async () => {
    const config = {
      port: 8765,
      media_folder: '/home/demo/A rather long name for the folder of all our family videos',
      server_url: 'http://192.168.1.20:8765',
      server_error: '',
      announced_as: '',
      announce_error: 'Daemon not running',
    };
    const held = 'Port in use: listen tcp 0.0.0.0:8765: bind: address already in use';
    const states = [
      ['running, Avahi help beside', config, true],
      ['running, announced', { ...config, announced_as: 'brenvik-mac', announce_error: '' }, true],
      ['stopped', { ...config, server_url: '', announce_error: '' }, false],
      ['port in use, with the command', { ...config, server_url: '', announce_error: '', server_error: held }, false],
      [
        'port in use, one-line hint',
        { ...config, server_url: '', announce_error: '', server_error: 'Port in use: listen tcp :80: permission denied' },
        false,
      ],
    ];
    for (const [name, answer, running] of states) {
      const { page, errors } = await openPage();
      await page.evaluate((value) => window.vidmora.resolveWith('GetServerConfig', value), answer);
      await page.click('.tab:nth-child(2)');
      await page.waitForSelector(running ? '.server-qr' : '.server-section .server-error, .server-status');
      const controls = ['.server-main > [role="status"]', '.server-port', '.server-folder', '.server-actions .btn-primary'];
      if (running) controls.push('a.server-url');
      const out = await page.evaluate((selectors) => {
        const [w, h] = [document.documentElement.clientWidth, window.innerHeight];
        return selectors
          .map((sel) => [sel, document.querySelector(sel)?.getBoundingClientRect()])
          .filter(([, r]) => !r || r.top < 0 || r.left < 0 || r.bottom > h || r.right > w || r.height === 0)
          .map(([sel, r]) => `${sel} ${r ? `${r.top}..${r.bottom}` : 'missing'}`);
      }, controls);
      assert.deepEqual(out, [], `${name}: outside the window`);
      assert.equal(await page.evaluate(() => window.scrollY), 0);
      if (running) assert.ok((await box(page, '.server-qr')).top + 176 <= 768, `${name}: the code is cut off`);
      await page.screenshot({ path: join(ARTIFACTS, `server-${name.replace(/[^a-z]+/g, '-')}.png`) });
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  it('saves the chosen folder and port, and blocks an invalid port', STEP, async () => {
    const { page, errors } = await openPage({
      setup: () => {
        window.addEventListener('DOMContentLoaded', () => {
          window.vidmora.resolveWith('SelectMediaFolder', '/home/demo/Videos');
        });
      },
    });
    await page.click('.tab:nth-child(2)');
    await page.waitForSelector('text=No media folder chosen yet');
    const save = page.getByRole('button', { name: 'Save', exact: true });
    assert.equal(await save.isDisabled(), true);

    await page.fill('.server-port', '70000');
    await page.click('text=Select media folder');
    await page.waitForSelector('button:text-is("/home/demo/Videos")');
    assert.equal(await page.textContent('.server-row .server-error'), 'The port must be a whole number from 1 to 65535.');
    assert.equal(await save.isDisabled(), true);
    await save.click({ force: true });

    await page.fill('.server-port', '9100');
    assert.equal(await page.$('.server-row .server-error'), null);
    await save.click();
    await page.waitForSelector('.server-saved');
    assert.deepEqual(await page.evaluate(() => window.vidmora.callsOf('SetServerConfig')), [[9100, '/home/demo/Videos']]);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
