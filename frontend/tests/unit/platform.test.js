import { describe, expect, it } from 'vitest';
import { ffmpegInstallHint, hardwareHint } from '../../src/platform.js';

const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';

describe('ffmpegInstallHint', () => {
  it.each([
    ['the Mac web view', MAC, { where: 'on your Mac', command: 'brew install ffmpeg' }],
    ['WebKitGTK on Linux', LINUX, { where: 'with your package manager', command: 'sudo apt install ffmpeg' }],
    ['no user agent', '', { where: 'with your package manager', command: 'sudo apt install ffmpeg' }],
  ])('for %s', (_, userAgent, hint) => {
    expect(ffmpegInstallHint(userAgent)).toEqual(hint);
  });
});

describe('hardwareHint', () => {
  // The manual's sentence as the page puts it together.
  const sentence = ({ where, encoders, fallback }) =>
    `leave this ticked${where} for much faster conversion with ${encoders}.${fallback} Untick it only if you run into compatibility problems.`;

  it.each([
    [
      'the Mac web view',
      MAC,
      'leave this ticked on a Mac for much faster conversion with VideoToolbox. Untick it only if you run into compatibility problems.',
    ],
    [
      'WebKitGTK on Linux',
      LINUX,
      'leave this ticked for much faster conversion with VA-API or NVENC. Without such video hardware the software encoder is used. Untick it only if you run into compatibility problems.',
    ],
  ])('for %s', (_, userAgent, text) => {
    expect(sentence(hardwareHint(userAgent))).toBe(text);
  });
});
