// What the Media Server screen tells a person, worked out from the back end's answer alone so
// that every state reads the same wherever it is drawn.

export const PORT_MESSAGE = 'The port must be a whole number from 1 to 65535.';

// '' when the field holds a port the server can listen on.
export function portProblem(value) {
  const text = String(value ?? '').trim();
  if (!/^\d+$/.test(text)) return PORT_MESSAGE;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? '' : PORT_MESSAGE;
}

const PORT_IN_USE = 'Port in use: ';
// The reason's text is in the desktop's language ("Die Adresse wird bereits verwendet"), so the
// back end says apart that another program holds the port; the English text stays understood
// for a back end that does not say.
const HELD_BY_ANOTHER = /address already in use/i;
const NO_DAEMON = 'Daemon not running';

// The headless server is the program most likely to hold the port: it serves the same
// folder, as a user service that starts at login.
const otherProgramHint = (port) => ({
  text:
    `Another program already uses port ${port}. If it is vidmora-serve running as a user ` +
    'service, stop it (and keep it from starting at login) with the command below, then ' +
    'press Save again. Otherwise choose another port and Save.',
  commands: ['systemctl --user disable --now vidmora-serve'],
});

const avahiHint = {
  text: 'To have it announced, install and start Avahi (Debian):',
  commands: ['sudo apt install avahi-daemon', 'sudo systemctl enable --now avahi-daemon'],
};

function announcementOf(announcedAs, announceError) {
  if (announcedAs) return { text: `Announced on the network as \u201C${announcedAs}\u201D`, hint: null };
  if (announceError === NO_DAEMON) {
    return {
      text: 'Not announced: the Avahi daemon is not running. Devices must type the address.',
      hint: avahiHint,
    };
  }
  if (announceError) {
    return { text: `Not announced: ${announceError}. Devices must type the address.`, hint: null };
  }
  return { text: 'Announcing on the network\u2026', hint: null };
}

// `config` holds what the last GetServerConfig gave (keys as the back end names them) and
// `error` the panel's serverError, which also carries the panel's own failures.
// Gives { state, text, hint, address, announcement }: state is one of "loading", "error",
// "port-in-use", "stopped", "no-folder", "sharing"; address is "" unless the server listens.
export function serverStatus({ loaded, config, error }) {
  const url = config.server_url ?? '';
  const address = url ? `${url}/` : '';
  const base = { hint: null, address, announcement: null };
  if (error.startsWith(PORT_IN_USE)) {
    const hint = config.port_held || HELD_BY_ANOTHER.test(error)
      ? otherProgramHint(config.port)
      : { text: 'Choose another port and Save.', commands: [] };
    return { ...base, state: 'port-in-use', text: error, hint };
  }
  if (error) return { ...base, state: 'error', text: error };
  if (!loaded) return { ...base, state: 'loading', text: 'Asking the media server\u2026' };
  if (!url) {
    return { ...base, state: 'stopped', text: 'The media server is not running.', hint: null };
  }
  const announcement = announcementOf(config.announced_as ?? '', config.announce_error ?? '');
  const folder = config.media_folder ?? '';
  if (!folder) {
    return {
      ...base,
      state: 'no-folder',
      text: 'No media folder chosen yet',
      hint: { text: 'Select the folder to share, then Save.', commands: [] },
      announcement,
    };
  }
  return { ...base, state: 'sharing', text: `Sharing ${folder} at ${address}`, announcement };
}
