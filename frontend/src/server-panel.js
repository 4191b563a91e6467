import { useCallback, useEffect, useRef, useState } from 'react';
import { call } from './bridge.js';
import { messageOf } from './convert-logic.js';
import { portProblem } from './server-status.js';

export const DEFAULT_PORT = 8765;
// While the Media Server tab is shown its state follows the server's: a start that failed, an
// announcement that came through or a daemon that went away show within this time.
export const REFRESH_INTERVAL_MS = 2000;
export const SAVED_NOTICE_MS = 3000;

const EMPTY_CONFIG = {
  port: DEFAULT_PORT,
  media_folder: '',
  server_url: '',
  server_error: '',
  announced_as: '',
  announce_error: '',
};

const NO_EDITS = { port: null, folder: null };

// The server's settings and state, and the panel's actions. The port and folder a person is
// editing are kept apart from the ones last loaded, so a refresh never overwrites an edit.
export function useServerPanel({ active = false } = {}) {
  const [config, setConfig] = useState(EMPTY_CONFIG);
  const [loaded, setLoaded] = useState(false);
  const [edits, setEdits] = useState(NO_EDITS);
  const [serverError, setServerError] = useState('');
  const [saving, setSaving] = useState(false);
  // { kind: 'saved' | 'error', text } beside the Save button.
  const [saveNotice, setSaveNotice] = useState(null);
  const [openError, setOpenError] = useState('');

  const serverPort = edits.port ?? config.port;
  const mediaFolder = edits.folder ?? config.media_folder;
  const portError = portProblem(serverPort);
  const changed = Number(serverPort) !== config.port || mediaFolder !== config.media_folder;
  // A server that is not listening may be started again with the same settings, once the
  // program that held its port has gone.
  const canSave = loaded && !saving && !portError && (changed || !config.server_url);

  const load = useCallback(async () => {
    try {
      const cfg = await call('GetServerConfig');
      setConfig({
        port: cfg?.port ?? DEFAULT_PORT,
        media_folder: cfg?.media_folder ?? '',
        server_url: cfg?.server_url ?? '',
        server_error: cfg?.server_error ?? '',
        announced_as: cfg?.announced_as ?? '',
        announce_error: cfg?.announce_error ?? '',
        port_held: cfg?.port_held === true,
      });
      setServerError(cfg?.server_error ?? '');
      setLoaded(true);
    } catch {
      setServerError('Failed to load config');
    }
  }, []);

  const setServerPort = useCallback((port) => {
    setEdits((e) => ({ ...e, port }));
    setSaveNotice(null);
  }, []);

  const setMediaFolder = useCallback((folder) => {
    setEdits((e) => ({ ...e, folder }));
    setSaveNotice(null);
  }, []);

  const pickMediaFolder = useCallback(async () => {
    try {
      const folder = await call('SelectMediaFolder');
      if (folder) setMediaFolder(folder);
    } catch (err) {
      const msg = messageOf(err);
      if (msg && !msg.includes('cancel')) setServerError('Failed to select folder');
    }
  }, [setMediaFolder]);

  const save = useCallback(async () => {
    setSaving(true);
    setSaveNotice(null);
    try {
      await call('SetServerConfig', Number(serverPort), mediaFolder);
    } catch (err) {
      setServerError(messageOf(err) || 'Failed to save');
      // The shell rejects with the back end's text: that is the reason a person needs.
      setSaveNotice({ kind: 'error', text: `Not saved: ${messageOf(err) || String(err)}` });
      setSaving(false);
      return;
    }
    await load();
    setEdits(NO_EDITS);
    setSaving(false);
    setSaveNotice({ kind: 'saved', text: 'Saved' });
  }, [serverPort, mediaFolder, load]);

  const openServerPage = useCallback(async () => {
    setOpenError('');
    try {
      await call('OpenServerPage');
    } catch (err) {
      setOpenError(`Could not open the browser: ${messageOf(err) || String(err)}`);
    }
  }, []);

  // StrictMode runs effects twice in development; the settings are read once at start.
  const loadedAtStart = useRef(false);
  useEffect(() => {
    if (loadedAtStart.current) return;
    loadedAtStart.current = true;
    load();
  }, [load]);

  // Coming to the tab asks at once, then at every tick; answers never wait for each other.
  useEffect(() => {
    if (!active) return undefined;
    load();
    const timer = setInterval(load, REFRESH_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [active, load]);

  useEffect(() => {
    if (saveNotice?.kind !== 'saved') return undefined;
    const timer = setTimeout(() => setSaveNotice(null), SAVED_NOTICE_MS);
    return () => clearTimeout(timer);
  }, [saveNotice]);

  return {
    serverPort, setServerPort,
    mediaFolder, setMediaFolder,
    serverUrl: config.server_url, serverError,
    config, loaded, portError, canSave, saving, saveNotice, openError,
    pickMediaFolder, save, openServerPage,
  };
}
