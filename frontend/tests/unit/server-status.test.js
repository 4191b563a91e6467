import { describe, expect, it } from 'vitest';
import { PORT_MESSAGE, portProblem, serverStatus } from '../../src/server-status.js';

const RUNNING = {
  port: 8765,
  media_folder: '/home/ana/Videos',
  server_url: 'http://192.168.1.20:8765',
  server_error: '',
  announced_as: 'brenvik-mac',
  announce_error: '',
};
const IN_USE = 'Port in use: listen tcp 0.0.0.0:8765: bind: address already in use';
const IN_USE_DE = 'Port in use: listen tcp 0.0.0.0:8765: bind: Die Adresse wird bereits verwendet';
const DENIED = 'Port in use: listen tcp 0.0.0.0:80: bind: permission denied';

// What a person reads: the status line, the hint's text and commands, the address, and the
// announcement with its hint.
const seen = (status) => [
  status.state,
  status.text,
  status.hint && [status.hint.text.split('.')[0], ...status.hint.commands],
  status.address,
  status.announcement && [status.announcement.text, ...(status.announcement.hint?.commands ?? [])],
];

describe('server status', () => {
  it.each([
    ['not yet answered', { loaded: false, config: {}, error: '' },
      ['loading', 'Asking the media server\u2026', null, '', null]],
    ['sharing, announced', { loaded: true, config: RUNNING, error: '' },
      ['sharing', 'Sharing /home/ana/Videos at http://192.168.1.20:8765/', null, 'http://192.168.1.20:8765/',
        ['Announced on the network as \u201Cbrenvik-mac\u201D']]],
    ['sharing under the name Avahi chose', { loaded: true, config: { ...RUNNING, announced_as: 'brenvik-mac #2' }, error: '' },
      ['sharing', 'Sharing /home/ana/Videos at http://192.168.1.20:8765/', null, 'http://192.168.1.20:8765/',
        ['Announced on the network as \u201Cbrenvik-mac #2\u201D']]],
    ['sharing, no Avahi daemon', { loaded: true, config: { ...RUNNING, announced_as: '', announce_error: 'Daemon not running' }, error: '' },
      ['sharing', 'Sharing /home/ana/Videos at http://192.168.1.20:8765/', null, 'http://192.168.1.20:8765/',
        ['Not announced: the Avahi daemon is not running. Devices must type the address.',
          'sudo apt install avahi-daemon', 'sudo systemctl enable --now avahi-daemon']]],
    ['sharing, another announcement failure', { loaded: true, config: { ...RUNNING, announced_as: '', announce_error: 'Local name collision' }, error: '' },
      ['sharing', 'Sharing /home/ana/Videos at http://192.168.1.20:8765/', null, 'http://192.168.1.20:8765/',
        ['Not announced: Local name collision. Devices must type the address.']]],
    ['no folder yet, announcement on its way', { loaded: true, config: { ...RUNNING, media_folder: '', announced_as: '' }, error: '' },
      ['no-folder', 'No media folder chosen yet', ['Select the folder to share, then Save'], 'http://192.168.1.20:8765/',
        ['Announcing on the network\u2026']]],
    ['port held by another program', { loaded: true, config: { ...RUNNING, server_url: '', server_error: IN_USE, announced_as: '' }, error: IN_USE },
      ['port-in-use', IN_USE, ['Another program already uses port 8765', 'systemctl --user disable --now vidmora-serve'], '', null]],
    ['port held, the reason in the desktop\u2019s language', { loaded: true, config: { ...RUNNING, server_url: '', server_error: IN_USE_DE, port_held: true, announced_as: '' }, error: IN_USE_DE },
      ['port-in-use', IN_USE_DE, ['Another program already uses port 8765', 'systemctl --user disable --now vidmora-serve'], '', null]],
    ['port refused for another reason', { loaded: true, config: { ...RUNNING, port: 80, server_url: '', server_error: DENIED }, error: DENIED },
      ['port-in-use', DENIED, ['Choose another port and Save'], '', null]],
    ['stopped without an error', { loaded: true, config: { ...RUNNING, server_url: '', announced_as: '' }, error: '' },
      ['stopped', 'The media server is not running.', null, '', null]],
    ['the panel\u2019s own failure', { loaded: false, config: {}, error: 'Failed to load config' },
      ['error', 'Failed to load config', null, '', null]],
  ])('%s', (_, input, expected) => {
    expect(seen(serverStatus(input))).toEqual(expected);
  });
});

describe('port validation', () => {
  it.each([
    [8765, ''], ['8765', ''], ['1', ''], ['65535', ''], [' 9000 ', ''], ['08080', ''],
    ['0', PORT_MESSAGE], ['65536', PORT_MESSAGE], ['-1', PORT_MESSAGE], ['1.5', PORT_MESSAGE],
    ['1e3', PORT_MESSAGE], ['', PORT_MESSAGE], ['abc', PORT_MESSAGE], [null, PORT_MESSAGE],
  ])('%j', (value, message) => {
    expect(portProblem(value)).toBe(message);
  });
});
