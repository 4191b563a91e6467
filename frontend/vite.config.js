import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { hexAssetNames } from './tools/hex-asset-names.js';

// `npm run dev` has no desktop shell behind it: load the fake bridge, with a
// simulated back end, unless a real bridge is already there.
function devFakeBridge() {
  return {
    name: 'vidmora-dev-fake-bridge',
    apply: 'serve',
    transformIndexHtml() {
      return [
        { tag: 'script', attrs: { src: '/dev/fake-bridge.js' }, injectTo: 'head' },
        {
          tag: 'script',
          children:
            'if (!window.vidmora) window.vidmora = VidmoraFakeBridge.create({ simulate: true });',
          injectTo: 'head',
        },
      ];
    },
  };
}

export default defineConfig({
  plugins: [react(), devFakeBridge(), hexAssetNames()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The font must stay a file of its own, never inlined into the CSS.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        // Names without a hash: hexAssetNames adds one once the files are
        // written (see tools/hex-asset-names.js).
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: (asset) => {
          const names = asset.names ?? [];
          if (names.some((n) => n.endsWith('.css'))) return 'assets/index[extname]';
          if (names.some((n) => n.startsWith('nunito-latin-400-normal'))) {
            return 'assets/nunito-latin-regular[extname]';
          }
          return 'assets/[name][extname]';
        },
      },
    },
  },
});
