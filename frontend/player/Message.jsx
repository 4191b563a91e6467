// The page's messages: a heading, what it means, and the detail the server gave.
const MESSAGES = {
  'not-configured': {
    title: 'No media folder yet',
    text: 'Vidmora on the computer that shares the videos has no media folder set. Choose one there, then reload this page.',
  },
  'media-missing': {
    title: 'Media folder not found',
    text: 'The media folder set in Vidmora no longer exists on that computer. Choose it again there, then reload this page.',
  },
  'folder-gone': {
    title: 'Folder not found',
    text: 'This folder is no longer in the library. It may have been moved, renamed or deleted.',
  },
  'video-gone': {
    title: 'Video not found',
    text: 'This video is no longer in the library. It may have been moved, renamed or deleted.',
  },
  unreachable: {
    title: 'Cannot reach Vidmora',
    text: 'The server did not answer. Check that Vidmora is still running on that computer, then try again.',
  },
  failed: { title: 'Could not load this folder', text: '' },
  'video-failed': { title: 'Could not load this video', text: 'The server refused to send it.' },
  // The one line that says why comes as the detail.
  'cannot-play': { title: 'Cannot play this video', text: '' },
  // A server without streaming: only the file as it is could be tried.
  'browser-cannot-play': {
    title: 'This browser cannot play this video',
    text: 'Convert it with Vidmora to get an MP4 that plays on phones, tablets and computers.',
  },
  empty: { title: 'Nothing here yet', text: 'This folder holds no videos and no folders.' },
};

export default function Message({ kind, detail, children }) {
  const { title, text } = MESSAGES[kind];
  return (
    <section className={`message message--${kind}`} aria-labelledby={`message-${kind}`}>
      <h2 className="message__title" id={`message-${kind}`}>
        {title}
      </h2>
      {text && <p className="message__text">{text}</p>}
      {detail && <p className="message__text">{detail}</p>}
      {children}
    </section>
  );
}

