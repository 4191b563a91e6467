import { describe, expect, it } from 'vitest';
import { durationText, rowStateText, timeLeftText } from '../../src/queue-logic.js';

describe('time left', () => {
  it.each([
    // remaining, elapsed, text
    [240, 4.9, ''],
    [240, 5, 'about 4 min left'],
    [null, 60, ''],
    [undefined, 60, ''],
    [Number.NaN, 60, ''],
    [0, 60, 'less than a minute left'],
    [59.4, 60, 'less than a minute left'],
    [60, 60, 'about 1 min left'],
    [89, 60, 'about 1 min left'],
    [90, 60, 'about 2 min left'],
    [252, 60, 'about 4 min left'],
    [3569, 60, 'about 59 min left'],
    [3570, 60, 'about 1 h left'],
    [3600, 60, 'about 1 h left'],
    [4800, 60, 'about 1 h 20 min left'],
    [4950, 60, 'about 1 h 25 min left'],
    [7290, 60, 'about 2 h left'],
  ])('%s s left after %s s reads "%s"', (remaining, elapsed, text) => {
    expect(timeLeftText(remaining, elapsed)).toBe(text);
  });
});

describe('durations', () => {
  it.each([
    [0.2, 'under 1 s'],
    [3, '3 s'],
    [2.6, '3 s'],
    [59, '59 s'],
    [60, '1 min'],
    [252, '4 min 12 s'],
    [3600, '1 h'],
    [3900, '1 h 5 min'],
    [null, 'under 1 s'],
  ])('%s s reads "%s"', (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });
});

describe('row state text', () => {
  const row = (fields) => ({
    id: 1,
    path: '/v/a.mkv',
    progress: 0,
    elapsed_seconds: 0,
    remaining_seconds: null,
    copied: false,
    video_path: '',
    vtt_path: '',
    error: '',
    ...fields,
  });

  it.each([
    [{ state: 'waiting' }, 'waiting'],
    [{ state: 'converting', progress: 37.4, elapsed_seconds: 83.9, remaining_seconds: 250 }, '37 % \u00B7 1:23 \u00B7 about 4 min left'],
    [{ state: 'converting', progress: 2, elapsed_seconds: 3, remaining_seconds: 250 }, '2 % \u00B7 0:03'],
    [{ state: 'converting', progress: 50, elapsed_seconds: 30, remaining_seconds: null }, '50 % \u00B7 0:30'],
    [{ state: 'done', copied: true, elapsed_seconds: 3.2 }, 'copied in 3 s'],
    [{ state: 'done', copied: false, elapsed_seconds: 252 }, 'encoded in 4 min 12 s'],
    [{ state: 'failed', error: 'ffmpeg: exit status 1\n[h264] broken\nmore' }, 'ffmpeg: exit status 1'],
    [{ state: 'failed', error: '' }, 'failed'],
    [{ state: 'cancelled', error: 'conversion cancelled' }, 'cancelled'],
  ])('%j reads "%s"', (fields, text) => {
    expect(rowStateText(row(fields))).toBe(text);
  });
});
