// The player page that the media server hands to browsers on the LAN: its own small app,
// built apart from the window's page into dist-player/ and carried by the server. Every
// asset lives under /player/assets/ with a content hash in its name.
import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';
import { pageBuild, pagePlugins } from './vite.shared.js';

export default defineConfig({
  root: fileURLToPath(new URL('./player', import.meta.url)),
  base: '/player/',
  plugins: pagePlugins(),
  build: pageBuild({
    outDir: fileURLToPath(new URL('./dist-player', import.meta.url)),
    // Tablets and phones keep older browsers for years (an iPad stays on the last iOS it got).
    target: ['es2019', 'safari13', 'chrome80', 'firefox78'],
    assetFileNames: 'assets/[name][extname]',
  }),
});
