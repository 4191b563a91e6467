import { describe, expect, it } from 'vitest';
import { act, fireEvent, screen, within } from '@testing-library/react';
import { advance, byClass, clickAndSettle, drop, emit, renderApp, settle, startButton, textOf } from './helpers.jsx';

const DROP_MESSAGE = 'Please drop a video file (MP4, MKV, MOV, AVI, WebM, WMV, FLV, M4V, MPEG, TS, M2TS, MTS, 3GP, OGV, VOB)';
const QUEUE_METHODS = ['EnqueueConversions', 'CancelConversion', 'CancelAllConversions', 'ShowInFolder'];

async function ready() {
  const ctx = renderApp();
  await settle();
  return ctx;
}

// Each row as a person reads it: name, state, and the output's name when done.
const rowTexts = () =>
  [...document.querySelectorAll('.queue-row')].map((li) =>
    [
      li.querySelector('.queue-row__name').textContent,
      (li.querySelector('.queue-row__state summary') ?? li.querySelector('.queue-row__state')).textContent,
      li.querySelector('.queue-row__output')?.textContent ?? null,
    ].filter((t) => t !== null),
  );
const rowButtons = () =>
  [...document.querySelectorAll('.queue-row')].map((li) => [...li.querySelectorAll('button')].map((b) => b.textContent));

async function update(bridge, id, patch) {
  act(() => bridge.queue.update(id, patch));
  await settle();
}

describe('several sources', () => {
  it('go to the queue with the folder and the option as they stand, and every row state is drawn', async () => {
    const { bridge } = await ready();
    bridge.resolveWith('SelectOutputFolder', '/out');
    fireEvent.click(screen.getByRole('button', { name: /output folder/i }));
    fireEvent.click(screen.getByRole('checkbox'));
    await settle();
    await drop(['/v/a.mkv', '/v/b.mp4', '/v/c.avi', '/v/d.mov', '/v/e.wmv', '/v/notes.txt']);
    expect(bridge.callsOf('EnqueueConversions')).toEqual([
      [['/v/a.mkv', '/v/b.mp4', '/v/c.avi', '/v/d.mov', '/v/e.wmv', '/v/notes.txt'], '/out', false],
    ]);
    expect(bridge.callsOf('Convert')).toEqual([]);

    await update(bridge, 1, { progress: 37.4, elapsed_seconds: 83, remaining_seconds: 250 });
    await update(bridge, 1, { state: 'done', copied: false, elapsed_seconds: 252, video_path: '/out/a.mp4' });
    await update(bridge, 2, { state: 'done', copied: true, elapsed_seconds: 3, video_path: '/out/b.mp4' });
    await update(bridge, 3, { state: 'failed', error: 'ffmpeg: exit status 1\n[avi] broken index' });
    await update(bridge, 4, { progress: 12, elapsed_seconds: 40, remaining_seconds: 30 });
    await update(bridge, 4, { state: 'cancelled', error: 'conversion cancelled' });
    await update(bridge, 5, { progress: 61, elapsed_seconds: 3725, remaining_seconds: 4800 });

    expect(rowTexts()).toEqual([
      ['a.mkv', 'encoded in 4 min 12 s', '\u2192 a.mp4'],
      ['b.mp4', 'copied in 3 s', '\u2192 b.mp4'],
      ['c.avi', 'ffmpeg: exit status 1'],
      ['d.mov', 'cancelled'],
      ['e.wmv', '61 % \u00B7 1:02:05 \u00B7 about 1 h 20 min left'],
      ['notes.txt', 'not a video file'],
    ]);
    expect(rowButtons()).toEqual([['Show in folder'], ['Show in folder'], [], [], ['Cancel'], []]);
    // The whole failure is one click away.
    const details = document.querySelector('.queue-row--failed details');
    expect(details.querySelector('pre').textContent).toBe('ffmpeg: exit status 1\n[avi] broken index');
    expect(textOf('queue-summary')).toBe('1 to go, 2 done, 2 failed, 1 cancelled');
    // The one-file controls give way to the list.
    expect(screen.queryByRole('button', { name: /^(Start|Converting)/ })).toBeNull();
    expect(byClass('file-name')).toBeNull();
  });

  it('Cancel, Remove, Show in folder and Cancel all call the back end with the row', async () => {
    const { bridge } = await ready();
    await drop(['/v/a.mkv', '/v/b.mkv', '/v/c.mkv']);
    const rows = () => screen.getByRole('region', { name: 'Conversions' });
    expect(rowButtons()).toEqual([['Cancel'], ['Remove'], ['Remove']]);

    await clickAndSettle(within(rows()).getByRole('button', { name: 'Remove b.mkv' }));
    expect(bridge.callsOf('CancelConversion')).toEqual([[2]]);
    expect(rowTexts().map(([name]) => name)).toEqual(['a.mkv', 'c.mkv']);

    await clickAndSettle(within(rows()).getByRole('button', { name: 'Cancel a.mkv' }));
    expect(bridge.callsOf('CancelConversion')).toEqual([[2], [1]]);
    expect(rowTexts()).toEqual([['a.mkv', 'cancelled'], ['c.mkv', '0 % \u00B7 0:00']]);

    await update(bridge, 3, { state: 'done', elapsed_seconds: 9, video_path: '/v/c.mp4' });
    await clickAndSettle(within(rows()).getByRole('button', { name: 'Show c.mp4 in folder' }));
    expect(bridge.callsOf('ShowInFolder')).toEqual([[3]]);
    expect(bridge.queue.shown).toEqual(['/v/c.mp4']);

    // With nothing left to run, the button clears the list and the screen is as at start.
    await clickAndSettle(screen.getByRole('button', { name: 'Clear list' }));
    expect(bridge.callsOf('CancelAllConversions')).toEqual([[]]);
    expect(byClass('queue')).toBeNull();
    expect(startButton().disabled).toBe(true);
  });

  it("leave the one-file screen alone: the list's conversion events are not its own", async () => {
    const { bridge } = await ready();
    await drop(['/v/old.mkv']);
    await clickAndSettle(startButton());
    emit('conversion:done', { error: 'ffmpeg: exit status 1' });
    await drop(['/v/a.mkv', '/v/b.mkv']);
    expect(byClass('error')).toBeNull();
    // The back end sends both events for the list's files too.
    emit('conversion:progress', 40);
    emit('conversion:done', { error: 'conversion cancelled' });
    await update(bridge, 1, { state: 'cancelled', error: 'conversion cancelled' });
    await update(bridge, 2, { state: 'done', video_path: '/v/b.mp4' });
    emit('conversion:done', { video_path: '/v/b.mp4' });
    expect(byClass('error')).toBeNull();
    await clickAndSettle(screen.getByRole('button', { name: 'Clear list' }));
    for (const name of ['queue', 'file-name', 'elapsed-time', 'status-done', 'status-cancelled', 'error']) {
      expect(byClass(name)).toBeNull();
    }
    expect(startButton().disabled).toBe(true);
  });

  it('Cancel all while converting', async () => {
    const { bridge } = await ready();
    await drop(['/v/a.mkv', '/v/b.mkv']);
    await clickAndSettle(screen.getByRole('button', { name: 'Cancel all' }));
    expect(bridge.callsOf('CancelAllConversions')).toHaveLength(1);
    expect(rowTexts()).toEqual([['a.mkv', 'cancelled']]);
  });

  it('shows a back-end refusal of a row action on the list', async () => {
    const { bridge } = await ready();
    await drop(['/v/a.mkv', '/v/b.mkv']);
    bridge.rejectWith('CancelConversion', 'no conversion with id 2');
    await clickAndSettle(screen.getByRole('button', { name: 'Remove b.mkv' }));
    expect(within(byClass('queue')).getByText('no conversion with id 2')).toBeTruthy();
  });

  it.each([
    ['a folder of videos', ['/v/Season 1'], [['E01.mkv', 'waiting'], ['E02.mkv', 'waiting']], null],
    ['a folder with a dot in its name', ['/v/Season.2'], [['S2E01.mp4', 'waiting']], null],
    ['a folder with no videos', ['/v/Docs'], [['Docs', 'no video files in this folder']], null],
    ['a file of another kind, alone', ['/v/notes.txt'], [], DROP_MESSAGE],
  ])('%s dropped alone', async (_, paths, rows, message) => {
    const { bridge } = await ready();
    bridge.queue.addFolder('/v/Season 1', ['E02.mkv', 'notes.txt', 'E01.mkv']);
    bridge.queue.addFolder('/v/Season.2', ['S2E01.mp4']);
    bridge.queue.addFolder('/v/Docs', ['a.pdf']);
    await drop(paths);
    // The first one starts at once in the back end.
    expect(rowTexts().map(([name, state]) => [name, state === '0 % \u00B7 0:00' ? 'waiting' : state])).toEqual(rows);
    expect(textOf('error')).toBe(message);
    expect(bridge.queue.rows().length).toBe(rows.length);
  });

  it.each([
    ['several files', ['/v/a.mkv', '/v/b.mkv']],
    ['a folder', ['/v/Season 1']],
  ])('says so when the back end will not take %s', async (_, paths) => {
    const { bridge } = await ready();
    bridge.rejectWith('EnqueueConversions', 'EnqueueConversions: argument 1 must be a list of paths');
    await drop(paths);
    expect(byClass('queue')).toBeNull();
    expect(textOf('error')).toBe('Could not add the files: EnqueueConversions: argument 1 must be a list of paths');
    await drop(['/v/one.mkv']);
    expect(byClass('error')).toBeNull();
  });

  it('refuses the same file twice into the same folder, on its row', async () => {
    await ready();
    await drop(['/v/a.mkv', '/v/b.mkv']);
    await drop(['/v/b.mkv', '/v/c.mkv']);
    expect(rowTexts().map(([name, state]) => `${name}: ${state}`)).toEqual([
      'a.mkv: 0 % \u00B7 0:00',
      'b.mkv: waiting',
      'b.mkv: Already queued for the same output folder',
      'c.mkv: waiting',
    ]);
  });

  it('adds a single file to a queue that is working, and takes several from the picker', async () => {
    const { bridge } = await ready();
    bridge.resolveWith('SelectVideoFiles', ['/v/a.mkv', '/v/b.mkv']);
    await clickAndSettle(screen.getByRole('button', { name: 'Select video file' }));
    await drop(['/v/c.mkv']);
    expect(bridge.callsOf('EnqueueConversions').map(([paths]) => paths)).toEqual([['/v/a.mkv', '/v/b.mkv'], ['/v/c.mkv']]);
    expect(rowTexts()).toHaveLength(3);
  });

  it('gives the screen back to one file once the queue has ended', async () => {
    const { bridge } = await ready();
    await drop(['/v/a.mkv', '/v/b.mkv']);
    await update(bridge, 1, { state: 'done', video_path: '/v/a.mp4' });
    await update(bridge, 2, { state: 'failed', error: 'broken' });
    await drop(['/v/next.mkv']);
    expect(byClass('queue')).toBeNull();
    expect(textOf('file-name')).toBe('\u{1F4C4} next.mkv');
    await clickAndSettle(startButton());
    expect(bridge.callsOf('Convert')).toEqual([['/v/next.mkv', '', true]]);
  });

  it('shows the back end list again after a reload, and follows its events only', async () => {
    window.vidmora.queue.addFolder('/v/S', ['x.mkv', 'y.mkv']);
    await window.vidmora.call('EnqueueConversions', ['/v/S'], '', true);
    const { bridge } = await ready();
    expect(rowTexts().map(([name]) => name)).toEqual(['x.mkv', 'y.mkv']);
    await update(bridge, 1, { state: 'done', video_path: '/v/x.mp4', elapsed_seconds: 2, copied: true });
    expect(rowTexts()[0]).toEqual(['x.mkv', 'copied in 2 s', '\u2192 x.mp4']);
  });

  it('keeps an event newer than the start-up answer', async () => {
    const bridge = window.vidmora;
    await bridge.call('EnqueueConversions', ['/v/a.mkv'], '', true);
    const stale = bridge.queue.rows();
    bridge.hold('GetConversions');
    renderApp();
    await settle();
    await update(bridge, 1, { state: 'done', elapsed_seconds: 4, video_path: '/v/a.mp4' });
    for (const call of bridge.pending('GetConversions')) act(() => call.resolve(stale));
    await settle();
    expect(rowTexts()).toEqual([['a.mkv', 'encoded in 4 s', '\u2192 a.mp4']]);
  });
});

describe('one file', () => {
  it('keeps the calls and the screen of a lone conversion, with Cancel beside the progress', async () => {
    const { bridge } = await ready();
    await drop(['/v/film.mkv']);
    await clickAndSettle(startButton());
    // The back end lists the run as a row of its own; the screen does not draw it.
    let id;
    act(() => {
      id = bridge.queue.add('/v/film.mkv');
    });
    await advance(600);
    expect(byClass('queue')).toBeNull();
    const wrap = byClass('progress-wrap');
    expect([...wrap.children].map((el) => el.className)).toEqual(['progress-bar', 'progress-text', 'btn btn-outline btn-small']);
    expect(QUEUE_METHODS.flatMap((m) => bridge.callsOf(m))).toEqual([]);
    expect(bridge.callsOf('Convert')).toEqual([['/v/film.mkv', '', true]]);
    expect(bridge.callsOf('GetConversionProgress')).toHaveLength(2);

    await clickAndSettle(within(wrap).getByRole('button', { name: 'Cancel' }));
    expect(bridge.callsOf('CancelConversion')).toEqual([[id]]);
    expect(within(wrap).getByRole('button', { name: 'Cancel' }).disabled).toBe(true);
    // The back end ends the run with its error text; the screen says it was cancelled.
    emit('conversion:done', { error: 'conversion cancelled' });
    expect(textOf('status-cancelled')).toBe('Conversion cancelled. Nothing was kept.');
    expect(byClass('error')).toBeNull();
    expect(byClass('status-done')).toBeNull();
    expect(startButton().disabled).toBe(false);
    expect(textOf('elapsed-time')).toBe('Elapsed: 0:00');
  });

  it('cancels the newest running row of the file, never an ended one', async () => {
    const { bridge } = await ready();
    act(() => {
      bridge.queue.add('/v/film.mkv', 'done');
    });
    await drop(['/v/film.mkv']);
    await clickAndSettle(startButton());
    let id;
    act(() => {
      id = bridge.queue.add('/v/film.mkv');
    });
    await clickAndSettle(screen.getByRole('button', { name: 'Cancel' }));
    expect(bridge.callsOf('CancelConversion')).toEqual([[id]]);
  });

  it('shows a failure to cancel and lets the person try again', async () => {
    const { bridge } = await ready();
    await drop(['/v/film.mkv']);
    await clickAndSettle(startButton());
    bridge.rejectWith('GetConversions', 'bridge gone');
    await clickAndSettle(screen.getByRole('button', { name: 'Cancel' }));
    expect(textOf('error')).toBe('Could not cancel: bridge gone');
    expect(screen.getByRole('button', { name: 'Cancel' }).disabled).toBe(false);
    // A real failure after that is still shown as one.
    emit('conversion:done', { error: 'ffmpeg: exit status 1' });
    expect(textOf('error')).toBe('ffmpeg: exit status 1');
  });
});

describe('poll answers belong to their run', () => {
  it('a late "done" from the last run does not end the new one', async () => {
    const { bridge } = await ready();
    await drop(['/v/a.mkv']);
    await clickAndSettle(startButton());
    bridge.hold('GetConversionProgress');
    await advance(300);
    const [late] = bridge.pending('GetConversionProgress');
    emit('conversion:done', { video_path: '/v/a.mp4' });
    await clickAndSettle(startButton());
    act(() => late.resolve({ progress: 100, status: 'done', error: '' }));
    await settle();
    expect(startButton().textContent).toBe('Converting\u2026');
    expect(byClass('progress-text').textContent).toBe('0%');
    // Polling goes on for the new run.
    await advance(300);
    expect(bridge.pending('GetConversionProgress')).toHaveLength(1);
  });

  it('an answer to a poll sent before Convert answered is not applied', async () => {
    const { bridge } = await ready();
    await drop(['/v/a.mkv']);
    bridge.hold('Convert');
    await clickAndSettle(startButton());
    // The back end still holds the earlier run's outcome.
    bridge.resolveWith('GetConversionProgress', { progress: 100, status: 'error', error: 'old failure' });
    await advance(300);
    expect(startButton().textContent).toBe('Converting\u2026');
    expect(byClass('error')).toBeNull();
    act(() => bridge.pending('Convert')[0].resolve({ video_path: '', vtt_path: '', error: '' }));
    bridge.resolveWith('GetConversionProgress', { progress: 40, status: 'converting', error: '' });
    await advance(300);
    expect(textOf('progress-text')).toBe('40%');
  });
});
