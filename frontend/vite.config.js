import { defineConfig } from 'vite';
import { pageBuild, pagePlugins } from './vite.shared.js';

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
  plugins: pagePlugins(devFakeBridge()),
  build: pageBuild({
    outDir: 'dist',
    assetFileNames: (asset) => {
      const names = asset.names ?? [];
      if (names.some((n) => n.endsWith('.css'))) return 'assets/index[extname]';
      if (names.some((n) => n.startsWith('nunito-latin-400-normal'))) {
        return 'assets/nunito-latin-regular[extname]';
      }
      return 'assets/[name][extname]';
    },
  }),
});
