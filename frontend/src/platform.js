// The one place the page looks at the machine it runs on: how to get ffmpeg there, and
// which video hardware the hardware option uses. The Mac's web view names "Macintosh" in
// its user agent; everything else is taken for Linux, where Debian's package is the way.
const isMac = (userAgent) => /Macintosh|Mac OS X/.test(userAgent);
const currentUserAgent = () => globalThis.navigator?.userAgent ?? '';

export function ffmpegInstallHint(userAgent = currentUserAgent()) {
  return isMac(userAgent)
    ? { where: 'on your Mac', command: 'brew install ffmpeg' }
    : { where: 'with your package manager', command: 'sudo apt install ffmpeg' };
}

// The middle of the manual's hardware sentence: where to leave the box ticked, which
// encoder makes it faster, and (Linux) what happens on a machine without one.
export function hardwareHint(userAgent = currentUserAgent()) {
  return isMac(userAgent)
    ? { where: ' on a Mac', encoders: 'VideoToolbox', fallback: '' }
    : {
        where: '',
        encoders: 'VA-API or NVENC',
        fallback: ' Without such video hardware the software encoder is used.',
      };
}
