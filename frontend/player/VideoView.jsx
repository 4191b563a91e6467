// The video view: how this browser plays the file (as it is, or streamed), the sound track
// to play, the subtitles, and where to start.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { audioChoices, choosePlayback, defaultAudio, planNote, planOf, subtitleTracks, videoUrl, vttUrl } from './logic.js';
import { loadMedia, loadPlaylist, probeVideo } from './library.js';
import Message from './Message.jsx';
import { formatTime, nextRecord, readRecord, resumeOffer, server, writeRecord } from './resume.js';
import { attachHls, browserCaps } from './stream.js';

// While playing, the position is written at most this often (seconds of the video).
const SAVE_EVERY = 2;

// Keeps where the video was left, and offers to go back there. Nothing is written while the
// offer stands (the player sitting at 0:00 must not wipe the place it offers), nor while
// `held` is set (a new source is on its way back to the same place).
function useResume(id, videoRef, held) {
  const [offer, setOffer] = useState(() => resumeOffer(readRecord(server(), id)));
  const choosing = useRef(offer != null);
  const saved = useRef(null);

  useEffect(() => {
    const element = videoRef.current;
    if (!element) return undefined;
    const save = (force) => {
      const position = element.currentTime;
      if (choosing.current || held.current || !Number.isFinite(position)) return;
      if (!force && saved.current != null && Math.abs(position - saved.current) < SAVE_EVERY) return;
      saved.current = position;
      writeRecord(server(), id, nextRecord(readRecord(server(), id), position, element.duration));
    };
    const now = () => save(true);
    const often = () => save(false);
    const started = () => {
      choosing.current = false;
      setOffer(null);
    };
    element.addEventListener('timeupdate', often);
    for (const name of ['pause', 'seeked', 'ended']) element.addEventListener(name, now);
    element.addEventListener('play', started);
    window.addEventListener('pagehide', now);
    return () => {
      save(true);
      element.removeEventListener('timeupdate', often);
      for (const name of ['pause', 'seeked', 'ended']) element.removeEventListener(name, now);
      element.removeEventListener('play', started);
      window.removeEventListener('pagehide', now);
    };
  }, [id, videoRef, held]);

  const startAt = useCallback(
    (position) => {
      const element = videoRef.current;
      choosing.current = false;
      setOffer(null);
      if (!element) return;
      const go = () => {
        element.currentTime = position;
        element.play().catch(() => {});
      };
      if (element.readyState >= 1) go();
      else element.addEventListener('loadedmetadata', go, { once: true });
    },
    [videoRef],
  );
  return { offer, resume: () => startAt(offer), startOver: () => startAt(0) };
}

function ResumeOffer({ offer, resume, startOver }) {
  return (
    <div className="resume" role="group" aria-label="Where to start">
      <button type="button" className="button button--primary" onClick={resume}>
        Resume from {formatTime(offer)}
      </button>
      <button type="button" className="button" onClick={startOver}>
        Start over
      </button>
    </div>
  );
}

function AudioChoice({ choices, track, choose }) {
  return (
    <div className="choice">
      <label className="choice__label" htmlFor="audio-track">
        Sound
      </label>
      <select id="audio-track" className="choice__select" value={track} onChange={(e) => choose(Number(e.target.value))}>
        {choices.map((c) => (
          <option key={c.stream} value={c.stream}>
            {c.label}
          </option>
        ))}
      </select>
    </div>
  );
}

// Once a new source has its metadata, it goes back to where the last one was, playing if that
// one played; `held` is let go once it is there.
function returnTo(element, carry, held) {
  const release = () => {
    held.current = false;
  };
  element.addEventListener(
    'loadedmetadata',
    () => {
      if (carry.position > 0) {
        element.addEventListener('seeked', release, { once: true });
        element.currentTime = carry.position;
      } else release();
      if (carry.playing) element.play().catch(() => {});
    },
    { once: true },
  );
}

// What /api/media said, until it has answered: { kind: 'loading' }.
function useMedia(id, fetchFn) {
  const [info, setInfo] = useState({ id, result: { kind: 'loading' } });
  useEffect(() => {
    let live = true;
    loadMedia(id, fetchFn).then((result) => {
      if (live) setInfo({ id, result });
    });
    return () => {
      live = false;
    };
  }, [id, fetchFn]);
  return info.id === id ? info.result : { kind: 'loading' };
}

const MEDIA_PROBLEMS = { gone: 'video-gone', 'not-configured': 'not-configured', unreachable: 'unreachable' };

export default function VideoPlayer({ video, subtitle, fetchFn, caps: given }) {
  const caps = useMemo(() => given ?? browserCaps(), [given]);
  const info = useMedia(video.id, fetchFn);
  const media = info.kind === 'media' ? info.media : null;
  const [track, setTrack] = useState(null);
  const [streamOnly, setStreamOnly] = useState(false);
  const [problem, setProblem] = useState(null);
  const [plan, setPlan] = useState(null);
  const [failedTracks, setFailedTracks] = useState([]);
  const videoRef = useRef(null);
  const held = useRef(false);
  const carry = useRef(null);
  const { offer, resume, startOver } = useResume(video.id, videoRef, held);

  const chosenTrack = media ? (track ?? defaultAudio(media)) : null;
  let playback = null;
  if (media) playback = choosePlayback(media, video.id, caps, { track: chosenTrack, streamOnly });
  else if (info.kind === 'legacy') playback = { kind: 'direct', url: videoUrl(video.id) };
  const subtitles = media
    ? subtitleTracks(media)
    : { tracks: subtitle ? [{ key: subtitle.id, url: vttUrl(subtitle.id), srclang: 'und', label: 'Subtitles', on: true }] : [], hidden: [] };
  const source = playback && playback.kind !== 'none' ? `${playback.kind} ${playback.engine ?? ''} ${playback.url}` : '';

  useEffect(() => {
    const element = videoRef.current;
    if (!element || !playback || playback.kind === 'none') return undefined;
    let live = true;
    let detach = null;
    const from = carry.current;
    carry.current = null;
    if (from) returnTo(element, from, held);
    const fail = (why) => live && setProblem({ kind: 'cannot-play', detail: why });
    if (playback.kind === 'direct') {
      element.src = playback.url;
    } else {
      loadPlaylist(playback.url, fetchFn).then(async (answer) => {
        if (!live) return;
        if (answer.kind === 'unreachable') return setProblem({ kind: 'unreachable' });
        if (answer.kind === 'refused') return fail(answer.why);
        setPlan({ source, plan: planOf(answer.text) });
        if (playback.engine === 'native') {
          element.src = playback.url;
          return;
        }
        const letGo = await attachHls(element, playback.url, { startPosition: from?.position ?? -1, onProblem: fail });
        if (live) detach = letGo;
        else letGo();
      }).catch((error) => {
        // The player's own script did not come (the server went away mid-load, say).
        console.warn(`[Player] ${error}`);
        fail('The streaming player could not be loaded. Reload the page to try again.');
      });
    }
    return () => {
      live = false;
      detach?.();
    };
    // `source` stands for the playback it was made from.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [source, fetchFn]);

  // The chosen subtitles are switched on by hand too: Safari applies `default` only under some
  // caption settings, and WebKit chooses the tracks again when a source arrives after them (a
  // stream does), so once more at the first metadata.
  const trackKeys = subtitles.tracks.map((t) => `${t.key}${t.on ? '+' : ''}`).join('\n');
  useEffect(() => {
    const element = videoRef.current;
    if (!element) return undefined;
    const nodes = [...element.querySelectorAll('track')];
    const failed = (event) => {
      const label = event.target.label;
      setFailedTracks((list) => (list.includes(label) ? list : [...list, label]));
    };
    const turnOn = () => {
      for (const node of nodes) if (node.dataset.on && node.track) node.track.mode = 'showing';
    };
    turnOn();
    nodes.forEach((node) => node.addEventListener('error', failed));
    element.addEventListener('loadedmetadata', turnOn, { once: true });
    return () => {
      nodes.forEach((node) => node.removeEventListener('error', failed));
      element.removeEventListener('loadedmetadata', turnOn);
    };
  }, [trackKeys]);

  const explain = async () => {
    // The file as it is would not play: the stream is the next try.
    if (media && playback?.kind === 'direct') {
      setStreamOnly(true);
      return;
    }
    if (playback?.kind === 'hls' && playback.engine === 'hls.js') return; // hls.js says why itself
    if (media) {
      setProblem({ kind: 'cannot-play', detail: 'This browser could not play the stream.' });
      return;
    }
    const why = await probeVideo(video.id, fetchFn);
    const kinds = {
      gone: 'video-gone',
      'not-configured': 'not-configured',
      present: 'browser-cannot-play',
      failed: 'video-failed',
      unreachable: 'unreachable',
    };
    setProblem({ kind: kinds[why] });
  };

  const chooseTrack = (stream) => {
    const element = videoRef.current;
    if (element) {
      held.current = true;
      carry.current = { position: element.currentTime, playing: !element.paused };
    }
    setTrack(stream);
  };

  const shown =
    problem ||
    (MEDIA_PROBLEMS[info.kind] && { kind: MEDIA_PROBLEMS[info.kind] }) ||
    (info.kind === 'unplayable' && { kind: 'cannot-play', detail: `The server cannot read this file: ${info.why}` }) ||
    (playback?.kind === 'none' && { kind: 'cannot-play', detail: playback.why });
  if (shown) return <Message kind={shown.kind} detail={shown.detail} />;

  const choices = media ? audioChoices(media) : [];
  const anyOn = subtitles.tracks.some((t) => t.on);
  return (
    <>
      <div className="screen">
        <video
          ref={videoRef}
          className="screen__video"
          controls
          playsInline
          preload="metadata"
          data-playback={playback ? `${playback.kind}${playback.engine ? ` ${playback.engine}` : ''}` : 'loading'}
          onError={explain}
          aria-label={video.name}
        >
          {subtitles.tracks.map((t) => (
            <track
              key={t.key}
              kind="subtitles"
              label={t.label}
              srcLang={t.srclang}
              src={t.url}
              default={t.on}
              data-on={t.on ? '1' : undefined}
            />
          ))}
        </video>
      </div>
      {offer != null && <ResumeOffer offer={offer} resume={resume} startOver={startOver} />}
      {choices.length > 1 && <AudioChoice choices={choices} track={chosenTrack} choose={chooseTrack} />}
      {playback?.kind === 'hls' && <p className="note">{planNote(plan?.source === source ? plan.plan : null)}</p>}
      {anyOn && failedTracks.length === 0 && (
        <p className="note">Subtitles are on; the player&rsquo;s captions button turns them off or picks others.</p>
      )}
      {failedTracks.length > 0 && (
        <p className="note note--warning" role="status">
          {failedTracks.length === 1 && subtitles.tracks.length === 1
            ? 'The subtitles could not be loaded.'
            : `These subtitles could not be loaded: ${failedTracks.join(', ')}.`}
        </p>
      )}
      {subtitles.hidden.length > 0 && (
        <ul className="note note--list" aria-label="Subtitles not shown">
          {subtitles.hidden.map((h, i) => (
            <li key={i}>
              Not shown: {h.label}: {h.reason}.
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
