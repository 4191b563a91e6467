// `npm run lint`: ESLint's recommended rules and the React hooks rules, nothing more.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import { defineConfig, globalIgnores } from 'eslint/config';
import globals from 'globals';

export default defineConfig([
  globalIgnores(['dist/', 'dist-player/', 'node_modules/', 'test-artifacts/']),
  js.configs.recommended,
  {
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      parserOptions: { ecmaFeatures: { jsx: true } },
    },
  },
  // The pages run in browsers.
  {
    files: ['src/**', 'player/**'],
    languageOptions: { globals: globals.browser },
  },
  {
    files: ['src/**/*.jsx', 'player/**/*.jsx', 'tests/unit/**/*.jsx'],
    ...reactHooks.configs.flat.recommended,
  },
  // A classic script: the desktop shell's stand-in, loaded by a plain <script> tag too.
  {
    files: ['dev/fake-bridge.js'],
    languageOptions: { sourceType: 'script', globals: { ...globals.browser, ...globals.node } },
  },
  // Build tools and the tests run in Node; the unit tests also see jsdom's window.
  {
    files: ['*.config.js', 'vite.shared.js', 'eslint.config.js', 'tools/**', 'scripts/**', 'tests/**'],
    languageOptions: { globals: globals.node },
  },
  {
    files: ['tests/unit/**', 'tests/player/**', 'tests/browser/**'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
  },
]);
