import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import * as bridge from './bridge.js';
import { DROP_MESSAGE, VIDEO_EXTENSIONS, extensionOf, messageOf, toPercent } from './convert-logic.js';
import { isActive, rowsOf } from './queue-logic.js';

export const POLL_INTERVAL_MS = 300;
export const ELAPSED_TICK_MS = 1000;

const isVideo = (path) => VIDEO_EXTENSIONS.includes(extensionOf(path));

// The converter's whole state, its polling, timers, events and drops. It lives in the page's
// root so that a conversion carries on while another tab is shown. One file is converted
// here, as it always was; several go to the back end's queue (useConversionQueue).
export function useConversion(queue) {
  const [videoPath, setVideoPath] = useState('');
  const [outputPath, setOutputPath] = useState('');
  const [useHardware, setUseHardware] = useState(true);
  const [conversionStatus, setConversionStatus] = useState('idle');
  const [progressPercent, setProgressPercent] = useState(0);
  const [elapsedSeconds, setElapsedSeconds] = useState(0);
  const [errorMessage, setErrorMessage] = useState('');

  const pollTimer = useRef(null);
  const elapsedTimer = useRef(null);
  // Each Start begins a new run. Answers and the end are applied only to the run they
  // belong to, so a late answer from an earlier run changes nothing.
  const run = useRef(0);
  const runPath = useRef('');
  const convertAnswered = useRef(0);
  const cancelAsked = useRef(-1);
  const [cancelling, setCancelling] = useState(false);

  const converting = conversionStatus === 'converting';
  const canStart = videoPath !== '' && !converting;

  // The drop callback lives as long as the page, so it reads what it needs through a ref
  // instead of a stale closure.
  const latest = useRef({});
  useLayoutEffect(() => {
    latest.current = { conversionStatus, outputPath, useHardware, queue };
  });

  // The back end sends the two conversion events for every file it converts, the list's
  // included; while the list is shown they are not this screen's.
  const eventsAreOurs = () => !latest.current.queue.listShown;

  // Several files take over from the one-file screen, which is as at start when they leave.
  const leaveSingle = () => {
    setVideoPath('');
    setConversionStatus('idle');
    setErrorMessage('');
  };

  const chooseVideo = useCallback((path) => {
    setVideoPath(path);
    setErrorMessage('');
    setConversionStatus('idle');
    latest.current.queue.hideList();
  }, []);

  // Where chosen paths go: while the queue works, or for several, to the queue; a single
  // video to this screen as before. A single other path may be a folder, which only the
  // back end can tell, so it is asked first.
  const addSources = useCallback(
    async (paths, dropped) => {
      const { queue: q, outputPath: out, useHardware: hw } = latest.current;
      const list = paths.filter((p) => typeof p === 'string' && p !== '');
      if (list.length === 0) return;
      if (list.length > 1 || q.busy) {
        leaveSingle();
        await q.enqueue(list, out, hw);
      } else if (isVideo(list[0]) || !dropped) {
        chooseVideo(list[0]);
      } else {
        // A folder, or a path the back end cannot look at, goes to the list, whose row says
        // what became of it; a file of another kind is told here and nothing is added.
        const kind = await q.classify(list[0]);
        if (kind === 'other') {
          setErrorMessage(DROP_MESSAGE);
        } else if (kind === 'video') {
          chooseVideo(list[0]);
        } else {
          leaveSingle();
          await q.enqueue(list, out, hw);
        }
      }
    },
    [chooseVideo],
  );

  // A failure of the run asked to stop is its cancellation, not an error to show.
  const endWithError = useCallback((message) => {
    if (cancelAsked.current === run.current) {
      setConversionStatus('cancelled');
      setErrorMessage('');
    } else {
      setConversionStatus('error');
      setErrorMessage(message);
    }
  }, []);

  useEffect(() => {
    bridge.on('conversion:progress', (value) => {
      console.log('[React] Progress event received:', value, typeof value);
      if (!eventsAreOurs()) return;
      const p = toPercent(value);
      if (!Number.isNaN(p)) setProgressPercent(p);
    });
    bridge.on('conversion:done', (value) => {
      console.log('[React] Done event received:', value);
      if (!eventsAreOurs()) return;
      if (value !== null && typeof value === 'object' && value.error) {
        endWithError(value.error);
      } else {
        setConversionStatus('done');
        setProgressPercent(100);
      }
    });
    bridge.onFileDrop((_x, _y, paths) => {
      if (latest.current.conversionStatus === 'converting') return;
      addSources(Array.isArray(paths) ? paths : [], true);
    });
    return () => {
      bridge.off('conversion:progress');
      bridge.off('conversion:done');
      bridge.offFileDrop();
    };
  }, [addSources, endWithError]);

  const stopPollTimer = () => {
    clearInterval(pollTimer.current);
    pollTimer.current = null;
  };

  // Answers are applied as they arrive, also after polling has stopped (the end is
  // normally seen both here and by "conversion:done"), but only to the run that asked, and
  // only once Convert has answered: before that the back end may still hold the previous
  // run's outcome.
  const applyPollAnswer = useCallback((res, askedFor) => {
    const progress = Number(res?.progress);
    const status = res?.status;
    console.log('[React] GetConversionProgress response:', {
      progress,
      status,
      error: res?.error,
    });
    if (askedFor.run !== run.current || !askedFor.answered) {
      console.log('[React] Poll answer ignored: it belongs to an earlier run');
      return;
    }
    const p = toPercent(progress);
    if (!Number.isNaN(p)) setProgressPercent(p);
    if (status === 'done') {
      stopPollTimer();
      console.log('[React] Poll detected done');
      setConversionStatus('done');
      setProgressPercent(100);
    } else if (status === 'error' && res?.error) {
      stopPollTimer();
      console.log('[React] Poll detected error:', res.error);
      endWithError(res.error);
    }
  }, [endWithError]);

  useEffect(() => {
    if (!converting) return undefined;
    console.log('[React] Polling started (status=converting)');
    // Ticks never wait for an earlier answer: a slow call must not hold up
    // the next one.
    pollTimer.current = setInterval(() => {
      const askedFor = { run: run.current, answered: convertAnswered.current === run.current };
      bridge.call('GetConversionProgress').then((res) => applyPollAnswer(res, askedFor), (err) => {
        console.error('[React] GetConversionProgress failed:', err);
      });
    }, POLL_INTERVAL_MS);
    return () => {
      stopPollTimer();
      console.log('[React] Polling stopped');
    };
  }, [converting, applyPollAnswer]);

  useEffect(() => {
    if (!converting) return undefined;
    elapsedTimer.current = setInterval(
      () => setElapsedSeconds((s) => s + 1),
      ELAPSED_TICK_MS,
    );
    return () => {
      clearInterval(elapsedTimer.current);
      elapsedTimer.current = null;
    };
  }, [converting]);

  const start = async () => {
    if (!videoPath) return;
    console.log('[React] onStart: videoPath=', videoPath, 'outputPath=', outputPath);
    const thisRun = ++run.current;
    runPath.current = videoPath;
    setCancelling(false);
    setErrorMessage('');
    setElapsedSeconds(0);
    setConversionStatus('converting');
    setProgressPercent(0);
    try {
      const res = await bridge.call('Convert', videoPath, outputPath, useHardware);
      console.log('[React] Convert() returned:', res);
      if (thisRun !== run.current) return;
      convertAnswered.current = thisRun;
      // An empty error is the normal answer: the outcome arrives by polling
      // and by the events.
      if (res?.error) {
        setConversionStatus('error');
        setErrorMessage(res.error);
      }
    } catch (err) {
      console.error('[React] Convert() threw:', err);
      if (thisRun !== run.current) return;
      setConversionStatus('error');
      setErrorMessage(messageOf(err) || 'Conversion failed');
    }
  };

  // The back end knows the run by its row: the newest one of this file still going.
  const cancel = async () => {
    const thisRun = run.current;
    cancelAsked.current = thisRun;
    setCancelling(true);
    try {
      const rows = rowsOf(await bridge.call('GetConversions'));
      const row = rows
        .filter((r) => r.path === runPath.current && isActive(r))
        .reduce((a, b) => (a === null || b.id > a.id ? b : a), null);
      if (row !== null) await bridge.call('CancelConversion', row.id);
    } catch (err) {
      console.error('[React] Cancel failed:', err);
      if (thisRun !== run.current) return;
      cancelAsked.current = -1;
      setCancelling(false);
      setErrorMessage(`Could not cancel: ${messageOf(err) || String(err)}`);
    }
  };

  const pickVideo = async () => {
    try {
      const picked = await bridge.call('SelectVideoFiles');
      await addSources(Array.isArray(picked) ? picked : [], false);
    } catch (err) {
      setErrorMessage(`Failed to select file: ${messageOf(err) || String(err)}`);
    }
  };

  const pickOutput = async () => {
    try {
      const path = await bridge.call('SelectOutputFolder');
      if (path) {
        setOutputPath(path);
        setErrorMessage('');
      }
    } catch (err) {
      const msg = messageOf(err);
      if (msg && !msg.includes('cancel')) {
        setErrorMessage(`Failed to select folder: ${msg}`);
      }
    }
  };

  return {
    videoPath,
    outputPath,
    useHardware,
    setUseHardware,
    conversionStatus,
    progressPercent,
    elapsedSeconds,
    errorMessage,
    converting,
    cancelling,
    canStart,
    start,
    cancel,
    pickVideo,
    pickOutput,
  };
}
