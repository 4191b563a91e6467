import { useCallback, useEffect, useRef, useState } from 'react';
import * as bridge from './bridge.js';
import { messageOf } from './convert-logic.js';
import { isActive, rowsOf } from './queue-logic.js';

const reasonOf = (err) => messageOf(err) || String(err);

// The back end's list of conversions, as its event and GetConversions give it. The page
// keeps no queue of its own, so a reload or a change of tab shows the same rows.
export function useConversionQueue() {
  const [rows, setRows] = useState([]);
  // Whether the screen draws the list; a lone file the screen drives itself hides it.
  const [listShown, setListShown] = useState(false);
  const [error, setError] = useState('');
  // Counts the events, so a GetConversions answer older than an event is dropped.
  const version = useRef(0);

  const refresh = useCallback(async () => {
    const asked = version.current;
    const value = await bridge.call('GetConversions');
    const list = rowsOf(value);
    if (asked === version.current) setRows(list);
    return list;
  }, []);

  useEffect(() => {
    bridge.on('conversions:changed', (value) => {
      version.current += 1;
      setRows(rowsOf(value));
    });
    let live = true;
    refresh().then(
      (list) => {
        // Left from before a reload: shown as the list it was.
        if (live && list.length > 0) setListShown(true);
      },
      (err) => console.error('[Queue] GetConversions failed:', err),
    );
    return () => {
      live = false;
      bridge.off('conversions:changed');
    };
  }, [refresh]);

  // An emptied list gives the screen back to the single file.
  useEffect(() => {
    if (rows.length === 0) setListShown(false);
  }, [rows]);

  const act = useCallback(async (method, ...args) => {
    try {
      await bridge.call(method, ...args);
      setError('');
    } catch (err) {
      console.error(`[Queue] ${method} failed:`, err);
      setError(reasonOf(err));
    }
  }, []);

  const enqueue = useCallback(
    async (paths, outputDir, useHardware) => {
      setListShown(true);
      try {
        await bridge.call('EnqueueConversions', paths, outputDir, useHardware);
        setError('');
        await refresh();
      } catch (err) {
        console.error('[Queue] EnqueueConversions failed:', err);
        setError(`Could not add the files: ${reasonOf(err)}`);
      }
    },
    [refresh],
  );

  // What the back end finds a path to be ("video", "folder", "other", "missing"), by a look
  // at it alone: nothing is added to the list. Gives "" when it cannot say.
  const classify = useCallback(async (path) => {
    try {
      const kinds = await bridge.call('ClassifyPaths', [path]);
      return (Array.isArray(kinds) && typeof kinds[0]?.kind === 'string' && kinds[0].kind) || '';
    } catch (err) {
      console.error('[Queue] ClassifyPaths failed:', err);
      return '';
    }
  }, []);

  return {
    rows,
    listShown: listShown && rows.length > 0,
    busy: rows.some(isActive),
    error,
    refresh,
    enqueue,
    classify,
    hideList: () => {
      setListShown(false);
      setError('');
    },
    cancel: (id) => act('CancelConversion', id),
    cancelAll: () => act('CancelAllConversions'),
    showInFolder: (id) => act('ShowInFolder', id),
  };
}
