// The built assets' names carry the hash of their final content, and every file that names
// another is rewritten to the new name: a chunk a script imports, the icons of the manifest.
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { hexDigest, renameAssetsWithHexHashes } from '../../tools/hex-asset-names.js';

let dist;
afterEach(() => rmSync(dist, { recursive: true, force: true }));

describe('hex asset names', () => {
  it('renames leaves first and rewrites the references to them, dynamic imports and manifests included', () => {
    dist = mkdtempSync(join(tmpdir(), 'vidmora-hex-'));
    mkdirSync(join(dist, 'assets'));
    const put = (name, text) => writeFileSync(join(dist, name), text);
    put('assets/icon.png', 'PNG');
    put('assets/manifest.webmanifest', '{"icons":[{"src":"/player/assets/icon.png"}]}');
    put('assets/hls.light.js', 'export default 1;');
    // The entry is renamed after every chunk, whatever their names.
    put('assets/zz.js', 'export default 2;');
    put('assets/index.js', 'import("./hls.light.js");import(`./hls.light.js`);import("./zz.js");');
    put('index.html', '<link rel="manifest" href="/player/assets/manifest.webmanifest"><script src="/player/assets/index.js"></script>');
    renameAssetsWithHexHashes(dist);

    const names = readdirSync(join(dist, 'assets'));
    const named = (base) => names.find((n) => n.startsWith(`${base}.`) && /\.[0-9a-f]{8}\./.test(n));
    const read = (name) => readFileSync(join(dist, 'assets', name), 'utf8');
    expect(names).toHaveLength(5);
    for (const name of names) expect(name).toContain(`.${hexDigest(readFileSync(join(dist, 'assets', name)))}.`);
    expect(read(named('manifest'))).toBe(`{"icons":[{"src":"/player/assets/${named('icon')}"}]}`);
    expect(read(named('index'))).toBe(`import("./${named('hls.light')}");import(\`./${named('hls.light')}\`);import("./${named('zz')}");`);
    const html = readFileSync(join(dist, 'index.html'), 'utf8');
    expect(html).toContain(`/player/assets/${named('manifest')}`);
    expect(html).toContain(`/player/assets/${named('index')}`);
  });
});
