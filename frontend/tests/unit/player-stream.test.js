// The page's use of hls.js: a media error is recovered once, the next fatal error is said in
// one line, and everything else hls.js reports is a console diagnostic.
import { describe, expect, it, vi } from 'vitest';
import { attachHls, hlsProblem } from '../../player/stream.js';

const made = [];
vi.mock('hls.js', () => {
  class FakeHls {
    static Events = { ERROR: 'hlsError' };
    static ErrorTypes = { MEDIA_ERROR: 'mediaError', NETWORK_ERROR: 'networkError' };
    static ErrorDetails = { INTERNAL_ABORTED: 'aborted' };
    constructor(config) {
      this.config = config;
      this.handlers = [];
      this.recoverMediaError = vi.fn();
      this.destroy = vi.fn();
      this.loadSource = vi.fn();
      this.attachMedia = vi.fn();
      made.push(this);
    }
    on(event, handler) {
      if (event === 'hlsError') this.handlers.push(handler);
    }
    fail(data) {
      this.handlers.forEach((h) => h('hlsError', data));
    }
  }
  return { default: FakeHls };
});

describe('hls.js in the page', () => {
  it('recovers a media error once, then says why in one line and lets go', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const onProblem = vi.fn();
    const video = {};
    const letGo = await attachHls(video, '/api/hls/master.m3u8?id=a', { startPosition: 12, onProblem });
    const hls = made.at(-1);
    expect(hls.config).toEqual({ enableWorker: false, maxFragLookUpTolerance: 0, startPosition: 12 });
    expect(hls.loadSource).toHaveBeenCalledWith('/api/hls/master.m3u8?id=a');
    expect(hls.attachMedia).toHaveBeenCalledWith(video);

    hls.fail({ fatal: false, type: 'networkError', details: 'aborted' });  // a seek's given-up load
    hls.fail({ fatal: false, type: 'mediaError', details: 'bufferStalledError' });
    hls.fail({ fatal: true, type: 'mediaError', details: 'bufferAppendError' });
    expect(hls.recoverMediaError).toHaveBeenCalledTimes(1);
    expect(onProblem).not.toHaveBeenCalled();
    hls.fail({ fatal: true, type: 'mediaError', details: 'bufferAppendError' });
    expect(hls.recoverMediaError).toHaveBeenCalledTimes(1);
    expect(onProblem).toHaveBeenCalledWith('This browser could not decode the stream (bufferAppendError).');
    expect(hls.destroy).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      '[Player] hls.js: bufferStalledError',
      '[Player] hls.js recovers from bufferAppendError',
      '[Player] hls.js stopped: bufferAppendError',
    ]);
    letGo();
    expect(hls.destroy).toHaveBeenCalledTimes(2);
  });

  it('gives up at once on a fatal network error', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const onProblem = vi.fn();
    await attachHls({}, 'u', { onProblem });
    made.at(-1).fail({ fatal: true, type: 'networkError', details: 'fragLoadError', response: { code: 500 } });
    expect(made.at(-1).recoverMediaError).not.toHaveBeenCalled();
    expect(onProblem).toHaveBeenCalledWith('The server stopped sending the stream (HTTP 500).');
  });

  it.each([
    [{ type: 'networkError', details: 'fragLoadError', response: { code: 503 } }, 'The server stopped sending the stream (HTTP 503).'],
    [{ type: 'networkError', details: 'manifestLoadError', response: { code: 0 } }, 'The connection to the server was lost while streaming.'],
    [{ type: 'networkError', details: 'fragLoadTimeOut' }, 'The connection to the server was lost while streaming.'],
    [{ type: 'muxError', details: 'fragParsingError' }, 'Streaming stopped (fragParsingError).'],
  ])('words %j', (data, line) => {
    expect(hlsProblem(data)).toBe(line);
  });
});
