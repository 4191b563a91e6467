import { describe, expect, it } from 'vitest';
import * as bridge from '../../src/bridge.js';

describe('bridge module', () => {
  it('passes arguments through and resolves with the answer', async () => {
    window.vidmora.resolveWith('Convert', { video_path: '', vtt_path: '', error: 'x' });
    await expect(bridge.call('Convert', '/a.mp4', '', true)).resolves.toEqual({ video_path: '', vtt_path: '', error: 'x' });
    expect(window.vidmora.callsOf('Convert')).toEqual([['/a.mp4', '', true]]);
  });

  it.each([
    ['no shell bridge', () => delete window.vidmora, 'back end bridge not available'],
    ['a bridge that throws', () => { window.vidmora.call = () => { throw 'broken'; }; }, 'broken'],
  ])('turns %s into a plain-text rejection', async (_, arrange, reason) => {
    arrange();
    await expect(bridge.call('GetServerConfig')).rejects.toBe(reason);
  });

  it('does nothing for subscriptions when there is no shell bridge', () => {
    delete window.vidmora;
    expect(() => {
      bridge.on('conversion:done', () => {});
      bridge.off('conversion:done');
      bridge.onFileDrop(() => {});
      bridge.offFileDrop();
    }).not.toThrow();
  });
});
