// The player page that the media server hands to browsers on the LAN: its own small app,
// built apart from the window's page into dist-player/ and carried by the server. Every
// asset lives under /player/assets/ with a content hash in its name.
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { hexAssetNames } from './tools/hex-asset-names.js';

export default defineConfig({
  root: fileURLToPath(new URL('./player', import.meta.url)),
  base: '/player/',
  plugins: [react(), hexAssetNames()],
  build: {
    outDir: fileURLToPath(new URL('./dist-player', import.meta.url)),
    emptyOutDir: true,
    // Tablets and phones keep older browsers for years (an iPad stays on the last iOS it got).
    target: ['es2019', 'safari13', 'chrome80', 'firefox78'],
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
});
