import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import * as bridge from './bridge.js';
import { DROP_MESSAGE, firstVideoPath, messageOf, toPercent } from './convert-logic.js';

export const POLL_INTERVAL_MS = 300;
export const ELAPSED_TICK_MS = 1000;

// The converter's whole state, its polling, timers, events and drops. It lives in the page's
// root so that a conversion carries on while another tab is shown.
export function useConversion() {
  const [videoPath, setVideoPath] = useState('');
  const [outputPath, setOutputPath] = useState('');
  const [useHardware, setUseHardware] = useState(true);
  const [conversionStatus, setConversionStatus] = useState('idle');
  const [progressPercent, setProgressPercent] = useState(0);
  const [elapsedSeconds, setElapsedSeconds] = useState(0);
  const [errorMessage, setErrorMessage] = useState('');

  const pollTimer = useRef(null);
  const elapsedTimer = useRef(null);

  const converting = conversionStatus === 'converting';
  const canStart = videoPath !== '' && !converting;

  // The drop callback lives as long as the page, so it reads the status
  // through a ref instead of a stale closure.
  const statusRef = useRef(conversionStatus);
  useLayoutEffect(() => {
    statusRef.current = conversionStatus;
  }, [conversionStatus]);

  useEffect(() => {
    bridge.on('conversion:progress', (value) => {
      console.log('[React] Progress event received:', value, typeof value);
      const p = toPercent(value);
      if (!Number.isNaN(p)) setProgressPercent(p);
    });
    bridge.on('conversion:done', (value) => {
      console.log('[React] Done event received:', value);
      if (value !== null && typeof value === 'object' && value.error) {
        setConversionStatus('error');
        setErrorMessage(value.error);
      } else {
        setConversionStatus('done');
        setProgressPercent(100);
      }
    });
    bridge.onFileDrop((_x, _y, paths) => {
      if (statusRef.current === 'converting') return;
      const list = Array.isArray(paths) ? paths : [];
      const video = firstVideoPath(list);
      if (video !== undefined) {
        setVideoPath(video);
        setErrorMessage('');
        setConversionStatus('idle');
      } else if (list.length > 0) {
        setErrorMessage(DROP_MESSAGE);
      }
    });
    return () => {
      bridge.off('conversion:progress');
      bridge.off('conversion:done');
      bridge.offFileDrop();
    };
  }, []);

  const stopPollTimer = () => {
    clearInterval(pollTimer.current);
    pollTimer.current = null;
  };

  // Answers are applied as they arrive, also after polling has stopped:
  // the end is normally seen both here and by "conversion:done".
  const applyPollAnswer = useCallback((res) => {
    const progress = Number(res?.progress);
    const status = res?.status;
    console.log('[React] GetConversionProgress response:', {
      progress,
      status,
      error: res?.error,
    });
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
      setConversionStatus('error');
      setErrorMessage(res.error);
    }
  }, []);

  useEffect(() => {
    if (!converting) return undefined;
    console.log('[React] Polling started (status=converting)');
    // Ticks never wait for an earlier answer: a slow call must not hold up
    // the next one.
    pollTimer.current = setInterval(() => {
      bridge.call('GetConversionProgress').then(applyPollAnswer, (err) => {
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
    setErrorMessage('');
    setElapsedSeconds(0);
    setConversionStatus('converting');
    setProgressPercent(0);
    try {
      const res = await bridge.call('Convert', videoPath, outputPath, useHardware);
      console.log('[React] Convert() returned:', res);
      // An empty error is the normal answer: the outcome arrives by polling
      // and by the events.
      if (res?.error) {
        setConversionStatus('error');
        setErrorMessage(res.error);
      }
    } catch (err) {
      console.error('[React] Convert() threw:', err);
      setConversionStatus('error');
      setErrorMessage(messageOf(err) || 'Conversion failed');
    }
  };

  const pickVideo = async () => {
    try {
      const path = await bridge.call('SelectVideoFile');
      if (path) {
        setVideoPath(path);
        setErrorMessage('');
        setConversionStatus('idle');
      }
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
    canStart,
    start,
    pickVideo,
    pickOutput,
  };
}
