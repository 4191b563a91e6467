import { useCallback, useEffect, useRef, useState } from 'react';
import { call } from './bridge.js';
import { messageOf } from './convert-logic.js';

export const DEFAULT_PORT = 8765;

// The panel is switched off, but its state and actions stay wired so that
// turning it on is a matter of drawing it.
export function useServerPanel() {
  const [serverPort, setServerPort] = useState(DEFAULT_PORT);
  const [mediaFolder, setMediaFolder] = useState('');
  const [serverUrl, setServerUrl] = useState('');
  const [serverError, setServerError] = useState('');

  const load = useCallback(async () => {
    try {
      const cfg = await call('GetServerConfig');
      setServerPort(cfg?.port ?? DEFAULT_PORT);
      setMediaFolder(cfg?.media_folder ?? '');
      setServerUrl(cfg?.server_url ?? '');
      setServerError(cfg?.server_error ?? '');
    } catch {
      setServerError('Failed to load config');
    }
  }, []);

  const pickMediaFolder = useCallback(async () => {
    try {
      const folder = await call('SelectMediaFolder');
      if (folder) setMediaFolder(folder);
    } catch (err) {
      const msg = messageOf(err);
      if (msg && !msg.includes('cancel')) setServerError('Failed to select folder');
    }
  }, []);

  const save = useCallback(async () => {
    try {
      await call('SetServerConfig', serverPort, mediaFolder);
    } catch (err) {
      setServerError(messageOf(err) || 'Failed to save');
      return;
    }
    await load();
  }, [serverPort, mediaFolder, load]);

  // StrictMode runs effects twice in development; the settings are read once.
  const loaded = useRef(false);
  useEffect(() => {
    if (loaded.current) return;
    loaded.current = true;
    load();
  }, [load]);

  return {
    serverPort, setServerPort,
    mediaFolder, setMediaFolder,
    serverUrl, serverError,
    pickMediaFolder, save,
  };
}
