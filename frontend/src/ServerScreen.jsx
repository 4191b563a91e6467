// The media server's settings, drawn from what useServerPanel holds.
export default function ServerScreen({ server }) {
  return (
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
}
