import { describe, expect, it } from 'vitest';
import { ffmpegInstallHint } from '../../src/platform.js';

describe('ffmpegInstallHint', () => {
  it.each([
    [
      'the Mac web view',
      'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)',
      { where: 'on your Mac', command: 'brew install ffmpeg' },
    ],
    [
      'WebKitGTK on Linux',
      'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15',
      { where: 'with your package manager', command: 'sudo apt install ffmpeg' },
    ],
    ['no user agent', '', { where: 'with your package manager', command: 'sudo apt install ffmpeg' }],
  ])('for %s', (_, userAgent, hint) => {
    expect(ffmpegInstallHint(userAgent)).toEqual(hint);
  });
});
