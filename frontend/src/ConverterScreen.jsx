import ConversionList from './ConversionList.jsx';
import { fileNameOf, formatElapsed, percentText } from './convert-logic.js';

// Draws what useConversion and useConversionQueue hold; it keeps no state of its own, so
// leaving the tab loses nothing. With the list shown, files start as they are added and the
// one-file controls (Start, its progress and outcome) give way to the rows.
export default function ConverterScreen({ conversion, queue }) {
  const {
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
  } = conversion;
  const single = !queue.listShown;

  return (
    <>
      <section className="dropzone">
        <div className="dropzone-inner">
          {single && videoPath ? (
            <p className="file-name">{`\u{1F4C4} ${fileNameOf(videoPath)}`}</p>
          ) : (
            <p>Drop a video here or click below to select</p>
          )}
          <button
            type="button"
            className="btn btn-outline"
            disabled={converting}
            onClick={conversion.pickVideo}
          >
            Select video file
          </button>
        </div>
      </section>

      {single ? null : <ConversionList queue={queue} />}

      <section className="output-row">
        <button
          type="button"
          className="btn btn-outline"
          disabled={converting}
          onClick={conversion.pickOutput}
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

      {single && (
        <button
          type="button"
          className="btn btn-primary"
          disabled={!canStart}
          onClick={conversion.start}
        >
          {converting ? 'Converting\u2026' : 'Start'}
        </button>
      )}

      {single && converting && (
        <div className="progress-wrap">
          <div className="progress-bar">
            <div className="progress-fill" style={{ width: `${progressPercent}%` }} />
          </div>
          <span className="progress-text">{percentText(progressPercent)}</span>
          <button
            type="button"
            className="btn btn-outline btn-small"
            disabled={cancelling}
            onClick={conversion.cancel}
          >
            Cancel
          </button>
        </div>
      )}

      {single && conversionStatus !== 'idle' && (
        <p className="elapsed-time">{`Elapsed: ${formatElapsed(elapsedSeconds)}`}</p>
      )}

      {single && conversionStatus === 'done' && (
        <p className="status-done">
          {'\u2713 Conversion complete. Files saved to output folder.'}
        </p>
      )}

      {single && conversionStatus === 'cancelled' && (
        <p className="status-cancelled">Conversion cancelled. Nothing was kept.</p>
      )}

      {/* A failure to add files shows here while there is no list to show it on. */}
      {(errorMessage || (single && queue.error)) && (
        <p className="error">{errorMessage || queue.error}</p>
      )}
    </>
  );
}
