import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import * as bridge from './bridge.js';
import {
  DROP_MESSAGE,
  fileNameOf,
  firstVideoPath,
  formatElapsed,
  messageOf,
  percentText,
  toPercent,
} from './convert-logic.js';
import { useServerPanel } from './server-panel.js';
import { ffmpegInstallHint, hardwareHint } from './platform.js';

const installHint = ffmpegInstallHint();
const hardware = hardwareHint();

export const FEATURES = { showRemoteServer: false };

export const POLL_INTERVAL_MS = 300;
export const ELAPSED_TICK_MS = 1000;

const TABS = [
  { id: 'converter', label: 'Video Converter', icon: '\u{1F3AC}' },
  { id: 'manual', label: 'Manual', icon: '\u{1F4D6}' },
];

export default function App({ features = FEATURES }) {
  const [activeTab, setActiveTab] = useState('converter');

  const [videoPath, setVideoPath] = useState('');
  const [outputPath, setOutputPath] = useState('');
  const [useHardware, setUseHardware] = useState(true);
  const [conversionStatus, setConversionStatus] = useState('idle');
  const [progressPercent, setProgressPercent] = useState(0);
  const [elapsedSeconds, setElapsedSeconds] = useState(0);
  const [errorMessage, setErrorMessage] = useState('');
  const [toolsIncluded, setToolsIncluded] = useState(false);

  const server = useServerPanel();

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

  const startupDone = useRef(false);
  useEffect(() => {
    if (startupDone.current) return;
    startupDone.current = true;
    bridge.call('UsingBundledFFmpeg').then(
      (included) => setToolsIncluded(Boolean(included)),
      () => setToolsIncluded(false),
    );
  }, []);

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

  const onStart = async () => {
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

  const onPickVideo = async () => {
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

  const onPickOutput = async () => {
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

  const serverPanel = () => (
    <section className="server-section">
      <h2 className="server-title">Media server</h2>
      {server.serverUrl && <p className="server-url">{server.serverUrl}</p>}
      {server.serverError && <p className="server-error">{server.serverError}</p>}
      <div className="server-row">
        <label>
          Port
          <input
            className="server-port"
            type="number"
            value={server.serverPort}
            onChange={(e) => server.setServerPort(Number(e.target.value))}
          />
        </label>
      </div>
      <div className="server-row">
        <button type="button" className="btn btn-outline" onClick={server.pickMediaFolder}>
          {server.mediaFolder || 'Select media folder'}
        </button>
      </div>
      <button type="button" className="btn btn-primary" onClick={server.save}>
        Save
      </button>
    </section>
  );

  const converterScreen = () => (
    <>
      <section className="dropzone">
        <div className="dropzone-inner">
          {videoPath ? (
            <p className="file-name">{`\u{1F4C4} ${fileNameOf(videoPath)}`}</p>
          ) : (
            <p>Drop a video here or click below to select</p>
          )}
          <button
            type="button"
            className="btn btn-outline"
            disabled={converting}
            onClick={onPickVideo}
          >
            Select video file
          </button>
        </div>
      </section>

      {features.showRemoteServer && serverPanel()}

      <section className="output-row">
        <button
          type="button"
          className="btn btn-outline"
          disabled={converting}
          onClick={onPickOutput}
        >
          {outputPath ? '\u2713 Output folder selected' : 'Select output folder'}
        </button>
        <span className="output-hint">
          {outputPath || 'Default: same folder as input video'}
        </span>
      </section>

      <label className="option-row">
        <input
          type="checkbox"
          checked={useHardware}
          disabled={converting}
          onChange={(e) => setUseHardware(e.target.checked)}
        />
        <span>Use hardware acceleration (faster)</span>
      </label>

      <button
        type="button"
        className="btn btn-primary"
        disabled={!canStart}
        onClick={onStart}
      >
        {converting ? 'Converting\u2026' : 'Start'}
      </button>

      {converting && (
        <div className="progress-wrap">
          <div className="progress-bar">
            <div className="progress-fill" style={{ width: `${progressPercent}%` }} />
          </div>
          <span className="progress-text">{percentText(progressPercent)}</span>
        </div>
      )}

      {conversionStatus !== 'idle' && (
        <p className="elapsed-time">{`Elapsed: ${formatElapsed(elapsedSeconds)}`}</p>
      )}

      {conversionStatus === 'done' && (
        <p className="status-done">
          {'\u2713 Conversion complete. Files saved to output folder.'}
        </p>
      )}

      {errorMessage && <p className="error">{errorMessage}</p>}
    </>
  );

  const manualScreen = () => (
    <div className="manual">
      <h2 className="manual__title">How to use Vidmora</h2>
      <p className="manual__intro">
        Vidmora converts video files to MP4 optimized for iPad and macOS (H.264 + AAC) and
        extracts or converts subtitles to WebVTT.
      </p>

      <h3 className="manual__heading">1. Select a video</h3>
      <p className="manual__text">
        On the <strong>Video Converter</strong> tab, drag and drop a video file onto the drop
        zone, or click <strong>Select video file</strong> to choose one. Supported formats: MP4,
        MKV, MOV, AVI, WebM, WMV, FLV, M4V, MPEG.
      </p>

      <h3 className="manual__heading">2. Choose output folder (optional)</h3>
      <p className="manual__text">
        Click <strong>Select output folder</strong> to pick where the converted file and the
        subtitles are saved. Without a choice they are saved in the same folder as the source
        video.
      </p>

      <h3 className="manual__heading">3. Options</h3>
      <p className="manual__text">
        <strong>Use hardware acceleration (faster)</strong> {'\u2014'} leave this ticked
        {hardware.where} for much faster conversion with {hardware.encoders}.{hardware.fallback}{' '}
        Untick it only if you run into compatibility problems.
      </p>

      <h3 className="manual__heading">4. Start conversion</h3>
      <p className="manual__text">
        Click <strong>Start</strong>. Progress and elapsed time are shown; when it is finished
        you see a success message and the output path. The result is an MP4 file and, when
        available, WebVTT subtitle files in the output folder.
      </p>

      <h3 className="manual__heading">FFmpeg / requirements</h3>
      {toolsIncluded ? (
        <p className="manual__text">
          This build includes <strong>ffmpeg</strong> and <strong>ffprobe</strong>{' '}
          {'\u2014'} no installation needed.
        </p>
      ) : (
        <p className="manual__text">
          This app uses <strong>ffmpeg</strong> to convert video. Install it once {installHint.where}:{' '}
          <code>{installHint.command}</code>.
        </p>
      )}
    </div>
  );

  return (
    <div className="app">
      <nav className="tabs-bar" role="tablist">
        {TABS.map((tab) => {
          const active = tab.id === activeTab;
          return (
            <button
              key={tab.id}
              type="button"
              role="tab"
              aria-selected={active}
              className={active ? 'tab tab--active' : 'tab'}
              onClick={() => setActiveTab(tab.id)}
            >
              <span className="tab__separator" aria-hidden="true" />
              <span className="tab__icon" aria-hidden="true">
                {tab.icon}
              </span>
              <span className="tab__label">{tab.label}</span>
              <span className="tab__close" aria-hidden="true">
                {'\u00D7'}
              </span>
            </button>
          );
        })}
      </nav>
      <div className="app__content">
        <header className="header">
          <h1>Vidmora</h1>
          <p className="subtitle">iPad/macOS-optimized MP4 + WebVTT subtitles</p>
        </header>
        <main className="main" role="tabpanel">
          {activeTab === 'converter' ? converterScreen() : manualScreen()}
        </main>
      </div>
    </div>
  );
}
