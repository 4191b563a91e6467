import { describe, expect, it } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
import {
  advance,
  byClass,
  consoleLines,
  emit,
  reactTexts,
  renderApp,
  screenState,
  settle,
  startConversion,
  textOf,
} from './helpers.jsx';

const pollCount = (bridge) => bridge.callsOf('GetConversionProgress').length;
const fillWidth = () => byClass('progress-fill').style.width;

async function converting() {
  const ctx = renderApp();
  await settle();
  await startConversion('/v/a.mp4');
  return ctx;
}

describe('polling', () => {
  it('calls every 300 ms, the first call 300 ms after Start', async () => {
    const { bridge } = await converting();
    await advance(299);
    expect(pollCount(bridge)).toBe(0);
    await advance(1);
    expect(pollCount(bridge)).toBe(1);
    await advance(900);
    expect(pollCount(bridge)).toBe(4);
  });

  it('does not wait for slow answers and applies them in the order they arrive', async () => {
    const { bridge } = await converting();
    bridge.hold('GetConversionProgress');
    await advance(900);
    const [first, second, third] = bridge.pending('GetConversionProgress');
    expect(bridge.pending('GetConversionProgress')).toHaveLength(3);

    act(() => third.resolve({ progress: 30, status: 'converting', error: '' }));
    await settle();
    expect(textOf('progress-text')).toBe('30%');
    act(() => first.resolve({ progress: 10, status: 'converting', error: '' }));
    await settle();
    expect(textOf('progress-text')).toBe('10%');
    act(() => second.reject('call lost'));
    await settle();
    expect(textOf('progress-text')).toBe('10%');
    expect(consoleLines()).toContainEqual(['error', '[React] GetConversionProgress failed:', 'call lost']);
  });

  it.each([
    ['done', { progress: 100, status: 'done', error: '' }, 'done', null],
    ['error with a text', { progress: 12, status: 'error', error: 'ffmpeg: exit status 1' }, 'error', 'ffmpeg: exit status 1'],
  ])('stops on %s', async (_, answer, state, message) => {
    const { bridge } = await converting();
    bridge.resolveWith('GetConversionProgress', answer);
    await advance(300);
    expect(screenState()).toBe(state);
    expect(textOf('error')).toBe(message);
    await advance(3000);
    expect(pollCount(bridge)).toBe(1);
    expect(reactTexts().filter((t) => t === '[React] Polling stopped')).toHaveLength(1);
  });

  it.each([
    ['an empty status', { progress: 5, status: '', error: '' }, '5%'],
    ['error without a text', { progress: 7, status: 'error', error: '' }, '7%'],
    ['a missing progress', { status: 'converting', error: '' }, '0%'],
    ['no answer at all', undefined, '0%'],
    ['a progress as text', { progress: '42.5', status: 'converting' }, '43%'],
    ['a progress past 100', { progress: 250, status: 'converting' }, '100%'],
  ])('keeps converting and polling on %s', async (_, answer, text) => {
    const { bridge } = await converting();
    bridge.resolveWith('GetConversionProgress', answer);
    await advance(600);
    expect(screenState()).toBe('converting');
    expect(textOf('progress-text')).toBe(text);
    expect(pollCount(bridge)).toBe(2);
  });

  it('goes on after a rejected call', async () => {
    const { bridge } = await converting();
    bridge.rejectWith('GetConversionProgress', 'timeout');
    await advance(600);
    bridge.resolveWith('GetConversionProgress', { progress: 55, status: 'converting', error: '' });
    await advance(300);
    expect(pollCount(bridge)).toBe(3);
    expect(textOf('progress-text')).toBe('55%');
    expect(screenState()).toBe('converting');
  });

  it('still applies an answer that arrives after polling stopped', async () => {
    const { bridge } = await converting();
    bridge.hold('GetConversionProgress');
    await advance(300);
    emit('conversion:done', { video_path: '/v/a.mp4' });
    expect(screenState()).toBe('done');
    act(() =>
      bridge.pending('GetConversionProgress')[0].resolve({ progress: 12, status: 'error', error: 'late failure' }),
    );
    await settle();
    expect(screenState()).toBe('error');
    expect(textOf('error')).toBe('late failure');
    await advance(3000);
    expect(pollCount(bridge)).toBe(1);
  });

  it.each([['poll first', 'poll'], ['event first', 'event']])(
    'reaches the same end when both the poll and the event report it (%s)',
    async (_, first) => {
      const { bridge } = await converting();
      bridge.hold('GetConversionProgress');
      await advance(300);
      const answerPoll = async () => {
        act(() => bridge.pending('GetConversionProgress')[0].resolve({ progress: 100, status: 'done', error: '' }));
        await settle();
      };
      const sendEvent = () => emit('conversion:done', { video_path: '/v/a.mp4' });
      if (first === 'poll') {
        await answerPoll();
        sendEvent();
      } else {
        sendEvent();
        await answerPoll();
      }
      expect(screenState()).toBe('done');
      expect(document.querySelectorAll('.status-done')).toHaveLength(1);
      expect(byClass('error')).toBeNull();
      await advance(3000);
      expect(pollCount(bridge)).toBe(1);
      expect(reactTexts().filter((t) => t === '[React] Polling stopped')).toHaveLength(1);
    },
  );

  it('stops when the page goes away', async () => {
    const { bridge, unmount } = await converting();
    await advance(300);
    unmount();
    await advance(3000);
    expect(pollCount(bridge)).toBe(1);
    expect(reactTexts()).toContain('[React] Polling stopped');
  });
});

describe('progress events', () => {
  it.each([
    [37.5, '37.5%', '38%'],
    [0.5, '0.5%', '1%'],
    [150, '100%', '100%'],
    [-5, '0%', '0%'],
    ['64', '64%', '64%'],
  ])('%j gives a bar %s wide and the text %s', async (value, width, text) => {
    await converting();
    emit('conversion:progress', value);
    expect(fillWidth()).toBe(width);
    expect(textOf('progress-text')).toBe(text);
  });

  it('ignores a value that is no number', async () => {
    await converting();
    emit('conversion:progress', 20);
    emit('conversion:progress', 'soon');
    emit('conversion:progress', { p: 1 });
    expect(textOf('progress-text')).toBe('20%');
  });

  it('shows no bar outside converting and never changes the state', async () => {
    renderApp();
    await settle();
    emit('conversion:progress', 50);
    expect(byClass('progress-wrap')).toBeNull();
    expect(screenState()).toBe('idle');
  });
});

describe('elapsed time', () => {
  it('counts whole seconds while converting and keeps the count at the end', async () => {
    await converting();
    await advance(999);
    expect(textOf('elapsed-time')).toBe('Elapsed: 0:00');
    await advance(64001);
    expect(textOf('elapsed-time')).toBe('Elapsed: 1:05');
    emit('conversion:done', { error: 'ffmpeg: exit status 1' });
    await advance(10000);
    expect(textOf('elapsed-time')).toBe('Elapsed: 1:05');
  });

  it('goes on while the manual tab is shown', async () => {
    const { bridge } = await converting();
    fireEvent.click(screen.getByRole('tab', { name: /Manual/ }));
    await advance(3725000);
    bridge.resolveWith('GetConversionProgress', { progress: 61, status: 'converting', error: '' });
    await advance(300);
    fireEvent.click(screen.getByRole('tab', { name: /Video Converter/ }));
    expect(screenState()).toBe('converting');
    expect(textOf('elapsed-time')).toBe('Elapsed: 1:02:05');
    expect(textOf('progress-text')).toBe('61%');
    expect(textOf('file-name')).toBe('\u{1F4C4} a.mp4');
  });
});

describe('console diagnostics', () => {
  it('tells the story of a successful run', async () => {
    const { bridge } = await converting();
    bridge.resolveWith('GetConversionProgress', { progress: 42, status: 'converting', error: '' });
    await advance(300);
    emit('conversion:progress', 99.5);
    bridge.resolveWith('GetConversionProgress', { progress: 100, status: 'done', error: '' });
    await advance(300);
    emit('conversion:done', { video_path: '/v/a.mp4' });

    const react = consoleLines().filter(([, text]) => String(text).startsWith('[React] '));
    expect(react).toEqual([
      ['log', '[React] onStart: videoPath=', '/v/a.mp4', 'outputPath=', ''],
      ['log', '[React] Polling started (status=converting)'],
      ['log', '[React] Convert() returned:', { video_path: '', vtt_path: '', error: '' }],
      ['log', '[React] GetConversionProgress response:', { progress: 42, status: 'converting', error: '' }],
      ['log', '[React] Progress event received:', 99.5, 'number'],
      ['log', '[React] GetConversionProgress response:', { progress: 100, status: 'done', error: '' }],
      ['log', '[React] Poll detected done'],
      ['log', '[React] Polling stopped'],
      ['log', '[React] Done event received:', { video_path: '/v/a.mp4' }],
    ]);
  });

  it('logs a poll error, a thrown Convert and a text progress event', async () => {
    const { bridge } = renderApp();
    await settle();
    bridge.rejectWith('Convert', 'gone');
    await startConversion();
    emit('conversion:progress', '7');
    expect(consoleLines()).toContainEqual(['error', '[React] Convert() threw:', 'gone']);
    expect(consoleLines()).toContainEqual(['log', '[React] Progress event received:', '7', 'string']);

    bridge.resolveWith('Convert', { video_path: '', vtt_path: '', error: '' });
    bridge.resolveWith('GetConversionProgress', { progress: 3, status: 'error', error: 'broken' });
    await startConversion();
    await advance(300);
    expect(consoleLines()).toContainEqual(['log', '[React] Poll detected error:', 'broken']);
  });
});
