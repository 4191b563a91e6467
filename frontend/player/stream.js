// The browser's side of streaming: what it answers about codecs, and hls.js, loaded only when
// a video needs it so the first paint stays small.

export function browserCaps(win = window) {
  const probe = win.document.createElement('video');
  // iPhones from iOS 17.1 have only the managed variant.
  const Source = win.MediaSource ?? win.ManagedMediaSource;
  return {
    canPlay: (type) => probe.canPlayType(type),
    mse: typeof Source?.isTypeSupported === 'function' ? (type) => Source.isTypeSupported(type) : null,
    airplay: 'WebKitPlaybackTargetAvailabilityEvent' in win,
  };
}

// One line for a viewer from hls.js's fatal error.
export function hlsProblem(data) {
  const status = data.response?.code;
  if (data.type === 'networkError') {
    return status
      ? `The server stopped sending the stream (HTTP ${status}).`
      : 'The connection to the server was lost while streaming.';
  }
  if (data.type === 'mediaError') return `This browser could not decode the stream (${data.details}).`;
  return `Streaming stopped (${data.details}).`;
}

// Plays `url` through hls.js in `video`; resolves to a function that lets go of it. A media
// error is recovered once; after that, or on any other fatal error, onProblem gets one line.
// Every other error hls.js reports is written to the console as a diagnostic.
export async function attachHls(video, url, { startPosition = -1, onProblem }) {
  // The full build, for the separate sound rendition the light one cannot play; what the
  // light one leaves out stays out, above all hls.js's own subtitles, which would switch off
  // the page's <track>s.
  const { default: Hls } = await import('hls.js');
  const hls = new Hls({
    // The page's security policy allows no worker made from a blob; fMP4 needs no transmuxing.
    enableWorker: false,
    // The playlists' durations are exact. By default a seek within the last quarter second of
    // a piece loads the piece after it, and with one-second pieces of sound a quarter of seeks
    // then wait for a hole in the sound to be jumped (0.3 s rather than 0.1).
    maxFragLookUpTolerance: 0,
    startPosition,
    subtitleStreamController: undefined,
    subtitleTrackController: undefined,
    timelineController: undefined,
    emeController: undefined,
    cmcdController: undefined,
    contentSteeringController: undefined,
    interstitialsController: undefined,
  });
  let recovered = false;
  hls.on(Hls.Events.ERROR, (_event, data) => {
    if (!data.fatal) {
      // A load given up for a seek or a track change is no problem to report.
      if (data.details !== Hls.ErrorDetails.INTERNAL_ABORTED) console.warn(`[Player] hls.js: ${data.details}`);
      return;
    }
    if (data.type === Hls.ErrorTypes.MEDIA_ERROR && !recovered) {
      recovered = true;
      console.warn(`[Player] hls.js recovers from ${data.details}`);
      hls.recoverMediaError();
      return;
    }
    console.warn(`[Player] hls.js stopped: ${data.details}`);
    hls.destroy();
    onProblem(hlsProblem(data));
  });
  hls.loadSource(url);
  hls.attachMedia(video);
  return () => hls.destroy();
}
