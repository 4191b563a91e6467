import { describe, expect, it } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { renderApp, settle } from './helpers.jsx';
import { useServerPanel } from '../../src/server-panel.js';

const values = (result) => {
  const { serverPort, mediaFolder, serverUrl, serverError } = result.current;
  return { serverPort, mediaFolder, serverUrl, serverError };
};

const FULL = { port: 9000, media_folder: '/srv/media', server_url: 'http://127.0.0.1:9000', server_error: '' };

async function panel(arrange = () => {}) {
  arrange(window.vidmora);
  const hook = renderHook(() => useServerPanel());
  await act(async () => {});
  return hook;
}

async function run(action) {
  await act(async () => {
    await action();
  });
}

describe('server panel load', () => {
  it.each([
    ['a full answer', FULL, { serverPort: 9000, mediaFolder: '/srv/media', serverUrl: 'http://127.0.0.1:9000', serverError: '' }],
    ['no port', { media_folder: '/m', server_url: 'http://x:8765', server_error: 'listen failed' }, { serverPort: 8765, mediaFolder: '/m', serverUrl: 'http://x:8765', serverError: 'listen failed' }],
    ['nulls everywhere', { port: null, media_folder: null, server_url: null, server_error: null }, { serverPort: 8765, mediaFolder: '', serverUrl: '', serverError: '' }],
    ['an empty object', {}, { serverPort: 8765, mediaFolder: '', serverUrl: '', serverError: '' }],
  ])('takes %s', async (_, answer, expected) => {
    const { result } = await panel((b) => b.resolveWith('GetServerConfig', answer));
    expect(values(result)).toEqual(expected);
  });

  it('reports a failed load and keeps the other values', async () => {
    const { result } = await panel((b) => b.rejectWith('GetServerConfig', 'no back end'));
    expect(values(result)).toEqual({ serverPort: 8765, mediaFolder: '', serverUrl: '', serverError: 'Failed to load config' });
  });

  it('is loaded once when the page starts, and nothing of it is drawn', async () => {
    const { bridge } = renderApp();
    await settle();
    expect(bridge.callsOf('GetServerConfig')).toEqual([[]]);
    expect(document.querySelector('[class*="server-"]')).toBeNull();
  });
});

describe('server panel actions', () => {
  it.each([
    ['a folder', (b) => b.resolveWith('SelectMediaFolder', '/new/media'), '/new/media', ''],
    ['a cancel', (b) => b.resolveWith('SelectMediaFolder', ''), '/srv/media', ''],
    ['a plain-text failure', (b) => b.rejectWith('SelectMediaFolder', 'dialog failed'), '/srv/media', ''],
    ['an Error naming a cancel', (b) => b.rejectWith('SelectMediaFolder', new Error('user cancelled')), '/srv/media', ''],
    ['another Error', (b) => b.rejectWith('SelectMediaFolder', new Error('no display')), '/srv/media', 'Failed to select folder'],
  ])('pick with %s', async (_, arrange, folder, error) => {
    const { result } = await panel((b) => b.resolveWith('GetServerConfig', FULL));
    arrange(window.vidmora);
    await run(() => result.current.pickMediaFolder());
    expect(result.current.mediaFolder).toBe(folder);
    expect(result.current.serverError).toBe(error);
    expect(window.vidmora.callsOf('SetServerConfig')).toEqual([]);
  });

  it('saves the values as they stand, then loads again', async () => {
    const { result } = await panel((b) => b.resolveWith('GetServerConfig', FULL));
    act(() => {
      result.current.setServerPort(9100);
      result.current.setMediaFolder('/other');
    });
    window.vidmora.resolveWith('GetServerConfig', { ...FULL, port: 9100, media_folder: '/other', server_url: 'http://127.0.0.1:9100' });
    await run(() => result.current.save());
    expect(window.vidmora.callsOf('SetServerConfig')).toEqual([[9100, '/other']]);
    expect(window.vidmora.callsOf('GetServerConfig')).toHaveLength(2);
    expect(values(result)).toEqual({ serverPort: 9100, mediaFolder: '/other', serverUrl: 'http://127.0.0.1:9100', serverError: '' });
  });

  it.each([
    ['a plain-text failure', 'permission denied', 'Failed to save'],
    ['an Error', new Error('disk full'), 'disk full'],
  ])('save with %s reports it and does not load again', async (_, reason, error) => {
    const { result } = await panel((b) => b.resolveWith('GetServerConfig', FULL));
    window.vidmora.rejectWith('SetServerConfig', reason);
    await run(() => result.current.save());
    expect(result.current.serverError).toBe(error);
    expect(window.vidmora.callsOf('GetServerConfig')).toHaveLength(1);
  });

  it('reports a failed load after a successful save', async () => {
    const { result } = await panel((b) => b.resolveWith('GetServerConfig', FULL));
    window.vidmora.rejectWith('GetServerConfig', 'gone');
    await run(() => result.current.save());
    expect(values(result)).toEqual({ serverPort: 9000, mediaFolder: '/srv/media', serverUrl: 'http://127.0.0.1:9000', serverError: 'Failed to load config' });
  });
});
