import { useCallback, useEffect, useRef, useState } from 'react';
import {
  breadcrumbs,
  folderHref,
  folderName,
  isEmptyListing,
  isPlainClick,
  parentFolder,
  posterUrl,
  readLocation,
  subtitleFor,
  videoHref,
} from './logic.js';
import { loadFolder } from './library.js';
import Message from './Message.jsx';
import { isWatched, readRecord, server } from './resume.js';
import VideoPlayer from './VideoView.jsx';
// Posters are asked for a little before they scroll into view.
const POSTER_MARGIN = '200px';

function FolderIcon() {
  return (
    <svg className="entry__icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5h4.6l2 2h8.4A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z" />
    </svg>
  );
}

function PlayIcon() {
  return (
    <svg className="entry__icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path d="M8 5.5v13a.5.5 0 0 0 .77.42l10-6.5a.5.5 0 0 0 0-.84l-10-6.5A.5.5 0 0 0 8 5.5z" />
    </svg>
  );
}

function Group({ id, title, layout = 'rows', children }) {
  return (
    <section className="group" aria-labelledby={`${id}-heading`}>
      <h2 className="group__title" id={`${id}-heading`}>
        {title}
      </h2>
      <ul className={`group__list group__list--${layout}`}>{children}</ul>
    </section>
  );
}

// The video's still once it is near the screen; until it has come, and when there is none, a
// neutral tile. Browsers without IntersectionObserver ask for every still at once.
function Poster({ id }) {
  const ref = useRef(null);
  const [state, setState] = useState(() => (typeof IntersectionObserver === 'undefined' ? 'loading' : 'waiting'));

  useEffect(() => {
    if (state !== 'waiting') return undefined;
    const observer = new IntersectionObserver(
      (entries) => {
        if (!entries.some((entry) => entry.isIntersecting)) return;
        observer.disconnect();
        setState('loading');
      },
      { rootMargin: POSTER_MARGIN },
    );
    observer.observe(ref.current);
    return () => observer.disconnect();
  }, [state]);

  return (
    <span ref={ref} className={`poster poster--${state}`} aria-hidden="true">
      <PlayIcon />
      {(state === 'loading' || state === 'shown') && (
        <img
          className="poster__image"
          src={posterUrl(id)}
          alt=""
          decoding="async"
          onLoad={() => setState('shown')}
          onError={() => setState('none')}
        />
      )}
    </span>
  );
}

function Entry({ kind, href, follow, icon, name, children }) {
  return (
    <li>
      <a className={`entry entry--${kind}`} href={href} onClick={follow}>
        {icon}
        <span className="entry__name">{name}</span>
        {children}
      </a>
    </li>
  );
}

function VideoEntry({ video, subtitle, follow }) {
  const watched = isWatched(readRecord(server(), video.id));
  return (
    <Entry
      kind={watched ? 'video entry--watched' : 'video'}
      href={videoHref(video.id)}
      follow={follow}
      icon={<Poster id={video.id} />}
      name={video.name}
    >
      {(subtitle || watched) && (
        <span className="entry__badges">
          {subtitle && (
            <span className="entry__badge">
              <span aria-hidden="true">CC</span>
              <span className="visually-hidden">with subtitles</span>
            </span>
          )}
          {watched && <span className="entry__badge entry__badge--watched">Watched</span>}
        </span>
      )}
    </Entry>
  );
}

function Listing({ listing, follow }) {
  if (isEmptyListing(listing)) return <Message kind="empty" />;
  return (
    <>
      {listing.folders.length > 0 && (
        <Group id="folders" title="Folders">
          {listing.folders.map((folder) => (
            <Entry key={folder.id} kind="folder" href={folderHref(folder.id)} follow={follow} icon={<FolderIcon />} name={folder.name} />
          ))}
        </Group>
      )}
      {listing.videos.length > 0 && (
        <Group id="videos" title="Videos" layout="posters">
          {listing.videos.map((video) => (
            <VideoEntry key={video.id} video={video} subtitle={subtitleFor(video, listing.vtts)} follow={follow} />
          ))}
        </Group>
      )}
    </>
  );
}

function FolderContent({ state, follow }) {
  if (state.kind === 'listing') return <Listing listing={state.listing} follow={follow} />;
  if (state.kind === 'folder-gone') {
    return (
      <Message kind="folder-gone">
        <a className="button" href={folderHref('')} onClick={follow}>
          Go to the library
        </a>
      </Message>
    );
  }
  return <Message kind={state.kind} detail={state.message} />;
}

function announcement(state, where, title) {
  if (state.kind === 'loading') return 'Loading';
  if (state.kind !== 'listing') return title;
  if (where.video) return title;
  const { folders, videos } = state.listing;
  const count = (n, one) => `${n} ${one}${n === 1 ? '' : 's'}`;
  return `${title}: ${count(folders.length, 'folder')}, ${count(videos.length, 'video')}`;
}

// `caps` is what the browser answers about codecs (stream.js's browserCaps), given by the tests.
export default function Player({ fetchFn, caps }) {
  const [search, setSearch] = useState(() => window.location.search);
  const where = readLocation(search);
  const [attempt, setAttempt] = useState(0);
  // Each answer is kept with the folder and attempt it answers, so a view never shows the
  // last folder's listing, not even for one render, while the new one loads.
  const request = `${attempt}:${where.folder}`;
  const [answer, setAnswer] = useState(null);
  const state = answer?.request === request ? answer.result : { kind: 'loading' };
  const headingRef = useRef(null);
  const moved = useRef(false);

  useEffect(() => {
    const onPop = () => {
      moved.current = true;
      setSearch(window.location.search);
    };
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }, []);

  useEffect(() => {
    let live = true;
    loadFolder(where.folder, fetchFn).then((result) => {
      if (live) setAnswer({ request, result });
    });
    return () => {
      live = false;
    };
  }, [request, where.folder, fetchFn]);

  const follow = useCallback((event) => {
    if (!isPlainClick(event)) return;
    event.preventDefault();
    const href = event.currentTarget.getAttribute('href');
    if (href !== `${window.location.pathname}${window.location.search}`) window.history.pushState(null, '', href);
    moved.current = true;
    setSearch(window.location.search);
  }, []);

  const video = where.video && state.kind === 'listing' ? state.listing.videos.find((v) => v.id === where.video) : null;
  const videoName = where.video ? where.video.slice(where.video.lastIndexOf('/') + 1) : '';
  const title = where.video ? videoName : folderName(where.folder);

  useEffect(() => {
    document.title = `${title} – Vidmora`;
  }, [title]);

  // After moving within the page, the new view's heading takes the focus, as a new page's
  // would, so keyboard and screen-reader users start from its top.
  useEffect(() => {
    if (!moved.current) return;
    moved.current = false;
    headingRef.current?.focus();
  }, [search]);

  const trail = breadcrumbs(where.folder);
  const parent =
    !where.video && state.kind === 'listing' && state.listing.parentPath != null
      ? state.listing.parentPath
      : parentFolder(where.folder);

  let content;
  if (state.kind === 'loading') {
    content = <p className="note">Loading…</p>;
  } else if (where.video) {
    const back = (
      <a className="back" href={folderHref(where.folder)} onClick={follow}>
        <span aria-hidden="true">←</span>Back to {folderName(where.folder)}
      </a>
    );
    if (state.kind === 'listing' && video) {
      content = (
        <>
          {back}
          <VideoPlayer
            key={video.id}
            video={video}
            subtitle={subtitleFor(video, state.listing.vtts)}
            fetchFn={fetchFn}
            caps={caps}
          />
        </>
      );
    } else if (state.kind === 'listing' || state.kind === 'folder-gone') {
      content = (
        <>
          {back}
          <Message kind="video-gone" />
        </>
      );
    } else {
      content = <FolderContent state={state} follow={follow} />;
    }
  } else {
    content = (
      <>
        {where.folder && (
          <a className="back" href={folderHref(parent)} onClick={follow}>
            <span aria-hidden="true">↑</span>Up to {folderName(parent)}
          </a>
        )}
        {<FolderContent state={state} follow={follow} />}
      </>
    );
  }
  const retry = ['unreachable', 'failed'].includes(state.kind) && (
    <button type="button" className="button" onClick={() => setAttempt((n) => n + 1)}>
      Try again
    </button>
  );

  return (
    <div className="player">
      <header className="player__bar">
        <a className="player__brand" href="/" onClick={follow}>
          Vidmora
        </a>
        <nav className="crumbs" aria-label="Folder path">
          <ol className="crumbs__list">
            {trail.map((crumb, i) => {
              const here = i === trail.length - 1 && !where.video;
              return (
                <li className="crumbs__item" key={crumb.folder || '/'}>
                  {here ? (
                    <span className="crumbs__here" aria-current="page">
                      {crumb.name}
                    </span>
                  ) : (
                    <a className="crumbs__link" href={folderHref(crumb.folder)} onClick={follow}>
                      {crumb.name}
                    </a>
                  )}
                </li>
              );
            })}
          </ol>
        </nav>
      </header>
      <main className="player__main">
        <h1 className="player__title" ref={headingRef} tabIndex={-1}>
          {title}
        </h1>
        {content}
        {retry}
        <p className="visually-hidden" aria-live="polite">
          {announcement(state, where, title)}
        </p>
      </main>
    </div>
  );
}
