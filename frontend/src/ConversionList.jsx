import { fileNameOf } from './convert-logic.js';
import { firstLine, isActive, outputNameOf, rowStateText } from './queue-logic.js';

// A failure's whole text can run to ffmpeg's last lines; the row shows the first and keeps
// the rest one click away.
function FailedState({ row }) {
  const full = String(row.error ?? '');
  const line = rowStateText(row);
  if (full === firstLine(full)) return <span className="queue-row__state">{line}</span>;
  return (
    <details className="queue-row__state queue-row__details">
      <summary>{line}</summary>
      <pre className="queue-row__full-error">{full}</pre>
    </details>
  );
}

function Row({ row, queue }) {
  const name = fileNameOf(String(row.path ?? ''));
  return (
    <li className={`queue-row queue-row--${row.state}`}>
      <span className="queue-row__name" title={row.path}>
        {name}
      </span>
      {row.state === 'failed' ? (
        <FailedState row={row} />
      ) : (
        <span className="queue-row__state">{rowStateText(row)}</span>
      )}
      {row.state === 'done' && outputNameOf(row) && (
        <span className="queue-row__output" title={row.video_path}>
          {`\u2192 ${outputNameOf(row)}`}
        </span>
      )}
      {row.state === 'converting' && (
        <div className="queue-row__bar" aria-hidden="true">
          <div className="progress-fill" style={{ width: `${Math.min(100, Math.max(0, Number(row.progress) || 0))}%` }} />
        </div>
      )}
      <span className="queue-row__actions">
        {row.state === 'converting' && (
          <button type="button" className="btn btn-outline btn-small" aria-label={`Cancel ${name}`} onClick={() => queue.cancel(row.id)}>
            Cancel
          </button>
        )}
        {row.state === 'waiting' && (
          <button type="button" className="btn btn-outline btn-small" aria-label={`Remove ${name}`} onClick={() => queue.cancel(row.id)}>
            Remove
          </button>
        )}
        {row.state === 'done' && (
          <button
            type="button"
            className="btn btn-outline btn-small"
            aria-label={`Show ${outputNameOf(row) || name} in folder`}
            onClick={() => queue.showInFolder(row.id)}
          >
            Show in folder
          </button>
        )}
      </span>
    </li>
  );
}

// The back end's conversions, one row per file, in the order they were added.
export default function ConversionList({ queue }) {
  const { rows } = queue;
  const going = rows.some(isActive);
  return (
    <section className="queue" aria-label="Conversions">
      <ul className="queue-list">
        {rows.map((row) => (
          <Row key={row.id} row={row} queue={queue} />
        ))}
      </ul>
      <div className="queue-footer">
        <span className="queue-summary" aria-live="polite">
          {summaryText(rows)}
        </span>
        <button type="button" className="btn btn-outline btn-small" onClick={queue.cancelAll}>
          {going ? 'Cancel all' : 'Clear list'}
        </button>
      </div>
      {queue.error && <p className="error">{queue.error}</p>}
    </section>
  );
}

function summaryText(rows) {
  const count = (state) => rows.filter((r) => r.state === state).length;
  const parts = [];
  const done = count('done');
  const left = count('waiting') + count('converting');
  if (left > 0) parts.push(`${left} to go`);
  if (done > 0) parts.push(`${done} done`);
  if (count('failed') > 0) parts.push(`${count('failed')} failed`);
  if (count('cancelled') > 0) parts.push(`${count('cancelled')} cancelled`);
  return parts.join(', ');
}
