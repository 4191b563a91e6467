import { fileNameOf, formatElapsed, percentText } from './convert-logic.js';

// Draws what useConversion holds; it keeps no state of its own, so leaving the tab loses
// nothing.
export default function ConverterScreen({ conversion }) {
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
    canStart,
  } = conversion;

  return (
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
            onClick={conversion.pickVideo}
          >
            Select video file
          </button>
        </div>
      </section>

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

      <button
        type="button"
        className="btn btn-primary"
        disabled={!canStart}
        onClick={conversion.start}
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
}
