import { describe, expect, it } from 'vitest';
import { act, fireEvent, renderHook, screen } from '@testing-library/react';
import { advance, byClass, renderApp, settle, textOf } from './helpers.jsx';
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

async function showServerTab() {
  fireEvent.click(screen.getByRole('tab', { name: /Media Server/ }));
  await settle();
}

const portField = () => screen.getByRole('spinbutton', { name: 'Port' });
const saveButton = () => screen.getByRole('button', { name: 'Save' });
const typePort = (text) => fireEvent.change(portField(), { target: { value: text } });
const IN_USE = 'Port in use: listen tcp 0.0.0.0:9000: bind: address already in use';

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

  it('is loaded at start, then every 2 s only while its tab is shown', async () => {
    const { bridge } = renderApp();
    await settle();
    const loads = () => bridge.callsOf('GetServerConfig').length;
    expect(loads()).toBe(1);
    expect(document.querySelector('[class*="server-"]')).toBeNull();
    await advance(4000);
    expect(loads()).toBe(1);
    await showServerTab();
    expect(loads()).toBe(2);
    await advance(4000);
    expect(loads()).toBe(4);
    fireEvent.click(screen.getByRole('tab', { name: /Video Converter/ }));
    await advance(4000);
    expect(loads()).toBe(4);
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

describe('Media Server screen', () => {
  async function shown(config = FULL) {
    window.vidmora.resolveWith('GetServerConfig', config);
    const ctx = renderApp();
    await settle();
    await showServerTab();
    return ctx;
  }

  it('keeps Save off until the port is valid and something changed, then sends both', async () => {
    const { bridge } = await shown();
    expect(textOf('server-status')).toBe('Sharing /srv/media at http://127.0.0.1:9000/');
    expect(saveButton().disabled).toBe(true);
    for (const bad of ['0', '65536', '1.5', '']) {
      typePort(bad);
      expect(saveButton().disabled).toBe(true);
      expect(portField().getAttribute('aria-invalid')).toBe('true');
      expect(textOf('server-row .server-error')).toBe('The port must be a whole number from 1 to 65535.');
    }
    typePort('9000');
    expect(saveButton().disabled).toBe(true); // back to what is saved
    typePort('9100');
    expect(byClass('server-row .server-error')).toBeNull();
    bridge.resolveWith('GetServerConfig', { ...FULL, port: 9100, server_url: 'http://127.0.0.1:9100' });
    fireEvent.click(saveButton());
    await settle();
    expect(bridge.callsOf('SetServerConfig')).toEqual([[9100, '/srv/media']]);
    expect(textOf('server-saved')).toBe('Saved');
    expect(textOf('server-status')).toBe('Sharing /srv/media at http://127.0.0.1:9100/');
    await advance(3000);
    expect(byClass('server-saved')).toBeNull();
  });

  it('shows why a save was refused and keeps the edit', async () => {
    const { bridge } = await shown();
    bridge.resolveWith('SelectMediaFolder', '/gone');
    fireEvent.click(screen.getByRole('button', { name: '/srv/media' }));
    await settle();
    bridge.rejectWith('SetServerConfig', 'The folder /gone does not exist');
    fireEvent.click(saveButton());
    await settle();
    expect(textOf('server-actions .server-error')).toBe('Not saved: The folder /gone does not exist');
    await advance(2000);
    expect(screen.getByRole('button', { name: '/gone' })).toBeTruthy();
    expect(textOf('server-actions .server-error')).toBe('Not saved: The folder /gone does not exist');
  });

  it('follows the server on refresh without undoing an edit, and can start it again', async () => {
    const { bridge } = await shown();
    typePort('9200');
    bridge.resolveWith('GetServerConfig', { ...FULL, server_url: '', server_error: IN_USE });
    await advance(2000);
    expect(textOf('server-error')).toBe(IN_USE);
    expect(textOf('server-hint')).toMatch(/^Another program already uses port 9000\. If it is vidmora-serve/);
    expect(byClass('server-qr')).toBeNull();
    expect(portField().value).toBe('9200');
    // Once the other program is gone, the same settings may be tried again.
    typePort('9000');
    expect(saveButton().disabled).toBe(false);
  });

  it('opens the address through the back end only, and draws its QR code', async () => {
    const { bridge } = await shown();
    const link = screen.getByRole('link', { name: 'http://127.0.0.1:9000/' });
    expect(fireEvent.click(link)).toBe(false); // the web view stays on the page
    await settle();
    expect(bridge.callsOf('OpenServerPage')).toEqual([[]]);
    expect(screen.getByRole('img', { name: 'QR code of http://127.0.0.1:9000/' }).tagName).toBe('svg');

    bridge.rejectWith('OpenServerPage', 'no browser');
    fireEvent.click(link);
    await settle();
    expect(textOf('server-share .server-error')).toBe('Could not open the browser: no browser');
  });
});
