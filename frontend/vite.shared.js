// What both pages' builds share: plain asset names under assets/ that hexAssetNames hashes
// once the files are written (see tools/hex-asset-names.js), one stylesheet, and the font as a
// file of its own, never inlined into the CSS.
import react from '@vitejs/plugin-react';
import { hexAssetNames } from './tools/hex-asset-names.js';

export function pagePlugins(...extra) {
  return [react(), ...extra, hexAssetNames()];
}

export function pageBuild({ outDir, assetFileNames, ...rest }) {
  return {
    outDir,
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames,
      },
    },
    ...rest,
  };
}
