// Gives every file under dist/assets a name of the form base.<8 hex digits>.ext,
// the digits being the start of the SHA-256 of the file's final content.
// Vite's own hashes are base64-like; the program that carries the page keys
// nothing on them, but a plain hex hash is easy to check from a shell.
//
// Vite emits the assets without any hash; this step hashes them after the
// write, leaves first (the font), then the files that refer to them, so a
// change in the font also changes the stylesheet's name.
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const TEXT_EXTENSIONS = ['.css', '.js', '.html', '.webmanifest'];
const isText = (name) => TEXT_EXTENSIONS.some((ext) => name.endsWith(ext));

export function hexDigest(content) {
  return createHash('sha256').update(content).digest('hex').slice(0, 8);
}

export function hashedName(name, content) {
  const dot = name.lastIndexOf('.');
  return `${name.slice(0, dot)}.${hexDigest(content)}${name.slice(dot)}`;
}

// Assets name each other by path from the base ("/player/assets/x.png"); a script loads the
// chunks beside it as "./x.js" (a dynamic import).
function replaceAll(text, renames, { siblings = false } = {}) {
  let out = text;
  for (const [from, to] of renames) {
    out = out.split(`/assets/${from}`).join(`/assets/${to}`);
    if (siblings) out = out.split(`"./${from}"`).join(`"./${to}"`).split(`\`./${from}\``).join(`\`./${to}\``);
  }
  return out;
}

// Binary files first, then stylesheets and the web app manifest, then the chunks a script
// loads later, then the entry script: each later group may refer to the earlier ones, never
// the other way round.
function hashOrder(name) {
  if (!isText(name)) return 0;
  if (name.endsWith('.css') || name.endsWith('.webmanifest')) return 1;
  return name === 'index.js' ? 3 : 2;
}

export function renameAssetsWithHexHashes(distDir) {
  const assetsDir = join(distDir, 'assets');
  const names = readdirSync(assetsDir).sort((a, b) => hashOrder(a) - hashOrder(b));
  const renames = new Map();
  for (const name of names) {
    const path = join(assetsDir, name);
    let content = readFileSync(path);
    if (isText(name)) {
      content = Buffer.from(replaceAll(content.toString('utf8'), renames, { siblings: name.endsWith('.js') }));
      writeFileSync(path, content);
    }
    const target = hashedName(name, content);
    renameSync(path, join(assetsDir, target));
    renames.set(name, target);
  }
  const indexPath = join(distDir, 'index.html');
  writeFileSync(indexPath, replaceAll(readFileSync(indexPath, 'utf8'), renames));
  return renames;
}

export function hexAssetNames() {
  let outDir = 'dist';
  return {
    name: 'vidmora-hex-asset-names',
    apply: 'build',
    enforce: 'post',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    closeBundle() {
      // Also called after a failed build, when there is nothing to rename.
      if (existsSync(join(outDir, 'assets'))) renameAssetsWithHexHashes(outDir);
    },
  };
}
