import { describe, expect, it } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
import {
  advance,
  byClass,
  clickAndSettle,
  drop,
  emit,
  renderApp,
  screenState,
  settle,
  startButton,
  startConversion,
  textOf,
} from './helpers.jsx';

const DROP_MESSAGE = 'Please drop a video file (MP4, MKV, MOV, AVI, WebM, WMV, FLV, M4V, MPEG, TS, M2TS, MTS, 3GP, OGV, VOB)';
const videoButton = () => screen.getByRole('button', { name: 'Select video file' });
const folderButton = () => screen.getByRole('button', { name: /output folder/i });
const checkbox = () => screen.getByRole('checkbox');
const pollCount = (bridge) => bridge.callsOf('GetConversionProgress').length;

async function ready() {
  const ctx = renderApp();
  await settle();
  return ctx;
}

describe('converter screen at start', () => {
  it('offers a drop zone, the default folder hint and a disabled Start', async () => {
    await ready();
    expect(textOf('dropzone-inner')).toBe('Drop a video here or click below to select' + 'Select video file');
    expect(byClass('file-name')).toBeNull();
    expect(folderButton().textContent).toBe('Select output folder');
    expect(textOf('output-hint')).toBe('Default: same folder as input video');
    expect(checkbox().checked).toBe(true);
    expect(startButton().textContent).toBe('Start');
    expect(startButton().disabled).toBe(true);
    for (const name of ['progress-wrap', 'elapsed-time', 'status-done', 'error']) {
      expect(byClass(name)).toBeNull();
    }
    // The drop zone, then the output row right after it: nothing in between.
    const main = document.querySelector('main.main');
    expect([...main.children].map((el) => el.className)).toEqual([
      'dropzone',
      'output-row',
      'option-row',
      'btn btn-primary',
    ]);
  });

  it('subscribes once to both events and the drops, and lets go of them on unmount', async () => {
    const { bridge, unmount } = await ready();
    expect(bridge.listenerCount('conversion:progress')).toBe(1);
    expect(bridge.listenerCount('conversion:done')).toBe(1);
    expect(bridge.hasDropCallback()).toBe(true);
    unmount();
    expect(bridge.listenerCount('conversion:progress')).toBe(0);
    expect(bridge.listenerCount('conversion:done')).toBe(0);
    expect(bridge.hasDropCallback()).toBe(false);
  });
});

describe('drops', () => {
  it.each([
    ['a video, ignoring case', ['/Movies/Clip.MKV'], '\u{1F4C4} Clip.MKV', null],
    ['no video', ['/a/notes.txt'], null, DROP_MESSAGE],
    ['a dot only in a folder name', ['/my.videos/clip'], null, DROP_MESSAGE],
    ['an empty list', [], null, null],
  ])('%s', async (_, paths, fileName, message) => {
    await ready();
    await drop(paths);
    expect(textOf('file-name')).toBe(fileName);
    expect(textOf('error')).toBe(message);
    expect(startButton().disabled).toBe(fileName === null);
  });

  it('keeps the chosen file when a drop holds no video, and a later video clears the message', async () => {
    await ready();
    await drop(['/a/first.mp4']);
    await drop(['/a/notes.txt']);
    expect(textOf('file-name')).toBe('\u{1F4C4} first.mp4');
    expect(textOf('error')).toBe(DROP_MESSAGE);
    await drop(['/a/second.webm']);
    expect(textOf('file-name')).toBe('\u{1F4C4} second.webm');
    expect(byClass('error')).toBeNull();
  });

  it('is ignored while converting', async () => {
    const { bridge } = await ready();
    await startConversion('/a/first.mp4');
    await drop(['/a/second.mp4']);
    await drop(['/a/notes.txt']);
    expect(textOf('file-name')).toBe('\u{1F4C4} first.mp4');
    expect(byClass('error')).toBeNull();
    expect(bridge.callsOf('Convert')).toEqual([['/a/first.mp4', '', true]]);
  });
});

describe('pickers', () => {
  it.each([
    ['a path', (b) => b.resolveWith('SelectVideoFiles', ['/v/Trip.mkv']), '\u{1F4C4} Trip.mkv', null],
    ['a cancel', (b) => b.resolveWith('SelectVideoFiles', []), '\u{1F4C4} old.mp4', 'kept'],
    ['a plain-text failure', (b) => b.rejectWith('SelectVideoFiles', 'no display'), '\u{1F4C4} old.mp4', 'Failed to select file: no display'],
    ['an Error', (b) => b.rejectWith('SelectVideoFiles', new Error('boom')), '\u{1F4C4} old.mp4', 'Failed to select file: boom'],
  ])('video picker with %s', async (_, arrange, fileName, message) => {
    const { bridge } = await ready();
    await drop(['/v/old.mp4']);
    await drop(['/v/x.txt']); // leaves a message that only a successful pick clears
    arrange(bridge);
    await clickAndSettle(videoButton());
    expect(textOf('file-name')).toBe(fileName);
    expect(textOf('error')).toBe(message === 'kept' ? DROP_MESSAGE : message);
  });

  it.each([
    ['a path', (b) => b.resolveWith('SelectOutputFolder', '/out/dir'), '/out/dir', null],
    ['a cancel', (b) => b.resolveWith('SelectOutputFolder', ''), '', DROP_MESSAGE],
    ['a plain-text failure', (b) => b.rejectWith('SelectOutputFolder', 'no display'), '', DROP_MESSAGE],
    ['a cancel as Error', (b) => b.rejectWith('SelectOutputFolder', new Error('user cancelled')), '', DROP_MESSAGE],
    ['an Error with no message', (b) => b.rejectWith('SelectOutputFolder', new Error('')), '', DROP_MESSAGE],
    ['another Error', (b) => b.rejectWith('SelectOutputFolder', new Error('disk gone')), '', 'Failed to select folder: disk gone'],
  ])('folder picker with %s', async (_, arrange, folder, message) => {
    const { bridge } = await ready();
    await drop(['/v/x.txt']);
    arrange(bridge);
    await clickAndSettle(folderButton());
    expect(folderButton().textContent).toBe(folder ? '\u2713 Output folder selected' : 'Select output folder');
    expect(textOf('output-hint')).toBe(folder || 'Default: same folder as input video');
    expect(textOf('error')).toBe(message);
  });

  it('passes the chosen folder and the checkbox as they stand at the click', async () => {
    const { bridge } = await ready();
    bridge.resolveWith('SelectOutputFolder', '/out');
    await drop(['/v/a.mp4']);
    await clickAndSettle(folderButton());
    fireEvent.click(checkbox());
    expect(checkbox().checked).toBe(false);
    await clickAndSettle(startButton());
    expect(bridge.callsOf('Convert')).toEqual([['/v/a.mp4', '/out', false]]);
  });
});

describe('Start and Convert', () => {
  it('disables every control while converting and shows the progress from 0', async () => {
    const { bridge } = await ready();
    await startConversion('/v/a.mp4');
    expect(bridge.callsOf('Convert')).toEqual([['/v/a.mp4', '', true]]);
    expect(startButton().textContent).toBe('Converting\u2026');
    for (const control of [startButton(), videoButton(), folderButton(), checkbox()]) {
      expect(control.disabled).toBe(true);
    }
    expect(byClass('progress-fill').style.width).toBe('0%');
    expect(textOf('progress-text')).toBe('0%');
    expect(textOf('elapsed-time')).toBe('Elapsed: 0:00');
  });

  it.each([
    ['an error answer', (b) => b.resolveWith('Convert', { video_path: '', vtt_path: '', error: 'Failed to create output dir: not a directory' }), 'Failed to create output dir: not a directory'],
    ['a plain-text rejection', (b) => b.rejectWith('Convert', 'bridge gone'), 'Conversion failed'],
    ['an Error rejection', (b) => b.rejectWith('Convert', new Error('bad call')), 'bad call'],
  ])('ends in error on %s and allows another Start', async (_, arrange, message) => {
    const { bridge } = await ready();
    arrange(bridge);
    await startConversion();
    expect(screenState()).toBe('error');
    expect(textOf('error')).toBe(message);
    expect(startButton().disabled).toBe(false);
    expect(byClass('progress-wrap')).toBeNull();
    await advance(3000);
    expect(pollCount(bridge)).toBe(0);
  });

  it('keeps an error that an event reported before the empty Convert answer', async () => {
    const { bridge } = await ready();
    bridge.hold('Convert');
    await startConversion();
    emit('conversion:done', { error: 'ffprobe: not found' });
    act(() => bridge.pending('Convert')[0].resolve({ video_path: '', vtt_path: '', error: '' }));
    await settle();
    expect(screenState()).toBe('error');
    expect(textOf('error')).toBe('ffprobe: not found');
  });

  it('converts the same file again after success, counting time from 0', async () => {
    const { bridge } = await ready();
    await startConversion('/v/a.mp4');
    await advance(5000);
    emit('conversion:done', { video_path: '/v/a_converted.mp4' });
    expect(textOf('elapsed-time')).toBe('Elapsed: 0:05');
    expect(textOf('status-done')).toBe('\u2713 Conversion complete. Files saved to output folder.');
    expect(byClass('progress-wrap')).toBeNull();
    expect(startButton().disabled).toBe(false);

    await clickAndSettle(startButton());
    expect(bridge.callsOf('Convert')).toHaveLength(2);
    expect(screenState()).toBe('converting');
    expect(textOf('elapsed-time')).toBe('Elapsed: 0:00');
    await advance(2000);
    expect(textOf('elapsed-time')).toBe('Elapsed: 0:02');
  });
});

// Each row of the screen's transition table, from every state it names.
describe('state transitions', () => {
  const to = {
    async idle() {
      await drop(['/v/a.mp4']);
    },
    async converting() {
      await startConversion('/v/a.mp4');
    },
    async done() {
      await startConversion('/v/a.mp4');
      emit('conversion:done', { video_path: '/v/a.mp4' });
    },
    async error() {
      await startConversion('/v/a.mp4');
      emit('conversion:done', { error: 'ffmpeg: exit status 1' });
    },
  };

  const events = {
    start: () => clickAndSettle(startButton()),
    convertError: async (b) => {
      b.resolveWith('Convert', { video_path: '', vtt_path: '', error: 'No input file selected' });
      await clickAndSettle(startButton());
    },
    pollDone: async (b) => {
      b.resolveWith('GetConversionProgress', { progress: 100, status: 'done', error: '' });
      await advance(300);
    },
    pollError: async (b) => {
      b.resolveWith('GetConversionProgress', { progress: 12, status: 'error', error: 'ffmpeg: exit status 1' });
      await advance(300);
    },
    pollErrorNoText: async (b) => {
      b.resolveWith('GetConversionProgress', { progress: 12, status: 'error', error: '' });
      await advance(300);
    },
    doneEventError: () => emit('conversion:done', { error: 'disk full' }),
    doneEventOk: () => emit('conversion:done', { video_path: '/v/a.mp4', vtt_path: '/v/a.vtt' }),
    doneEventEmptyError: () => emit('conversion:done', { error: '' }),
    doneEventNotObject: () => emit('conversion:done', 'finished'),
    picked: async (b) => {
      b.resolveWith('SelectVideoFiles', ['/v/b.mkv']);
      await clickAndSettle(videoButton());
    },
    dropped: () => drop(['/v/b.mkv']),
  };

  it.each([
    ['idle', 'start', 'converting', ''],
    ['done', 'start', 'converting', ''],
    ['error', 'start', 'converting', ''],
    ['idle', 'convertError', 'error', 'No input file selected'],
    ['done', 'convertError', 'error', 'No input file selected'],
    ['converting', 'pollDone', 'done', ''],
    ['converting', 'pollError', 'error', 'ffmpeg: exit status 1'],
    ['converting', 'pollErrorNoText', 'converting', ''],
    ['idle', 'doneEventError', 'error', 'disk full'],
    ['converting', 'doneEventError', 'error', 'disk full'],
    ['done', 'doneEventError', 'error', 'disk full'],
    ['idle', 'doneEventOk', 'done', ''],
    ['converting', 'doneEventOk', 'done', ''],
    ['error', 'doneEventOk', 'done', 'ffmpeg: exit status 1'],
    ['converting', 'doneEventEmptyError', 'done', ''],
    ['converting', 'doneEventNotObject', 'done', ''],
    ['idle', 'picked', 'idle', ''],
    ['done', 'picked', 'idle', ''],
    ['error', 'picked', 'idle', ''],
    ['done', 'dropped', 'idle', ''],
    ['error', 'dropped', 'idle', ''],
  ])('%s + %s -> %s', async (from, event, expected, message) => {
    const { bridge } = await ready();
    await to[from]();
    expect(screenState()).toBe(from);
    await events[event](bridge);
    expect(screenState()).toBe(expected);
    expect(textOf('error') ?? '').toBe(message);
  });

});
