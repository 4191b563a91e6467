import QrCode from './QrCode.jsx';
import { serverStatus } from './server-status.js';

function Hint({ hint }) {
  if (!hint) return null;
  return (
    <p className="server-hint">
      {hint.text}
      {hint.commands.map((command) => (
        <code key={command}>{command}</code>
      ))}
    </p>
  );
}

// The media server's state and settings, drawn from what useServerPanel holds.
export default function ServerScreen({ server }) {
  const status = serverStatus({ loaded: server.loaded, config: server.config, error: server.serverError });
  const problem = status.state === 'port-in-use' || status.state === 'error';

  const openPage = (event) => {
    // The web view must stay on the page: the address opens in the person's browser.
    event.preventDefault();
    server.openServerPage();
  };

  // The controls come first, in a column of their own, so that they stay within a 1024x768
  // window whatever else is shown; the code and the announcement's help go beside them.
  const aside = status.address || status.announcement;
  return (
    <section className={aside ? 'server-section server-section--aside' : 'server-section'} aria-labelledby="server-title">
      <div className="server-main">
        <h2 className="server-title" id="server-title">
          Media server
        </h2>
        <p className={problem ? 'server-error' : 'server-status'} role="status">
          {status.text}
        </p>
        <Hint hint={status.hint} />

        {status.address && (
          <div className="server-share">
            <a className="server-url" href={status.address} onClick={openPage}>
              {status.address}
            </a>
            {server.openError && <p className="server-error">{server.openError}</p>}
          </div>
        )}

        <div className="server-row">
          <label>
            Port
            <input
              className="server-port"
              type="number"
              min="1"
              max="65535"
              step="1"
              value={server.serverPort}
              aria-invalid={server.portError ? 'true' : 'false'}
              aria-describedby={server.portError ? 'server-port-error' : undefined}
              onChange={(e) => server.setServerPort(e.target.value)}
            />
          </label>
          {server.portError && (
            <span className="server-error" id="server-port-error">
              {server.portError}
            </span>
          )}
        </div>
        <div className="server-row">
          <button type="button" className="btn btn-outline server-folder" onClick={server.pickMediaFolder}>
            {server.mediaFolder || 'Select media folder'}
          </button>
        </div>
        <div className="server-actions">
          <button type="button" className="btn btn-primary" disabled={!server.canSave} onClick={server.save}>
            Save
          </button>
          {server.saveNotice && (
            <span
              className={server.saveNotice.kind === 'saved' ? 'server-saved' : 'server-error'}
              role="status"
            >
              {server.saveNotice.text}
            </span>
          )}
        </div>
      </div>

      {aside && (
        <div className="server-aside">
          {status.address && (
            <div className="server-scan">
              <QrCode text={status.address} label={`QR code of ${status.address}`} />
              <p className="server-note">
                Open the address on a phone, tablet or computer of your network, or scan the code
                with a phone&apos;s camera.
              </p>
            </div>
          )}
          {status.announcement && (
            <div className="server-announcement">
              <p className="server-announce">{status.announcement.text}</p>
              <Hint hint={status.announcement.hint} />
            </div>
          )}
        </div>
      )}
    </section>
  );
}
