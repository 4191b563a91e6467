// The one place the page looks at the machine it runs on: how to get ffmpeg there.
// The Mac's web view names "Macintosh" in its user agent; everything else is taken for
// Linux, where Debian's package is the way.
export function ffmpegInstallHint(userAgent = globalThis.navigator?.userAgent ?? '') {
  return /Macintosh|Mac OS X/.test(userAgent)
    ? { where: 'on your Mac', command: 'brew install ffmpeg' }
    : { where: 'with your package manager', command: 'sudo apt install ffmpeg' };
}
