import { describe, expect, it } from 'vitest';
import {
  extensionOf,
  fileNameOf,
  firstVideoPath,
  formatElapsed,
  percentText,
  toPercent,
} from '../../src/convert-logic.js';

describe('drop filter', () => {
  it.each([
    [['/Movies/Clip.MKV'], '/Movies/Clip.MKV'],
    [['/a/notes.txt', '/a/b.mov', '/a/c.mp4'], '/a/b.mov'],
    [['/a/notes.txt'], undefined],
    [['/my.videos/clip'], undefined],
    [['/a/clip'], undefined],
    [['/a/x.mpg', '/a/y.mp4'], '/a/x.mpg'],
    [['/a/movie.mp4.part', '/a/movie.M4V'], '/a/movie.M4V'],
    [['C:\\Videos\\Old.WMV'], 'C:\\Videos\\Old.WMV'],
    [[], undefined],
    [[null, 42, '/a/ok.flv'], '/a/ok.flv'],
  ])('%j picks %s', (paths, expected) => {
    expect(firstVideoPath(paths)).toBe(expected);
  });

  it('takes the extension from the last dot anywhere, or the last character', () => {
    expect(extensionOf('/my.videos/clip')).toBe('.videos/clip');
    expect(extensionOf('/a/clip4')).toBe('4');
    expect(extensionOf('/a/B.WebM')).toBe('.webm');
  });
});

describe('file name', () => {
  it.each([
    ['', ''],
    ['/Users/me/Movies/Trip.mkv', 'Trip.mkv'],
    ['C:\\Users\\me\\Trip.mkv', 'Trip.mkv'],
    ['/mixed\\sep/Trip.mov', 'Trip.mov'],
    ['/folder/', ''],
  ])('%j -> %j', (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });
});

describe('progress value', () => {
  it.each([
    [37.5, 37.5, '38%'],
    [150, 100, '100%'],
    [-5, 0, '0%'],
    [0.5, 0.5, '1%'],
    [49.4999, 49.4999, '49%'],
    [99.5, 99.5, '100%'],
    ['42', 42, '42%'],
    [Infinity, 100, '100%'],
  ])('%j is clamped to %j and shown as %s', (value, percent, text) => {
    expect(toPercent(value)).toBe(percent);
    expect(percentText(toPercent(value))).toBe(text);
  });

  it.each([['abc'], [undefined], [{}], [NaN]])('%j is no number', (value) => {
    expect(toPercent(value)).toBeNaN();
  });
});

describe('elapsed format', () => {
  it.each([
    [0, '0:00'],
    [9, '0:09'],
    [65, '1:05'],
    [600, '10:00'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [36000 + 61, '10:01:01'],
  ])('%d s reads %s', (seconds, text) => {
    expect(formatElapsed(seconds)).toBe(text);
  });
});
