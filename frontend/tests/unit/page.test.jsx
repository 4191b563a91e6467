import { describe, expect, it } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
import { drop, renderApp, settle, textOf } from './helpers.jsx';

const tabs = () => screen.getAllByRole('tab');
const tabState = () =>
  tabs().map((t) => [t.className, t.getAttribute('aria-selected')]);
const requirements = () => [...document.querySelectorAll('.manual__text')].at(-1);
const CONVERTER = 0;
const SERVER = 1;
const MANUAL = 2;

describe('tab bar and header', () => {
  it('starts on the converter tab with the three tabs drawn in order', async () => {
    renderApp();
    await settle();
    expect(screen.getByRole('tablist').tagName).toBe('NAV');
    expect(tabs().map((t) => t.textContent)).toEqual([
      '\u{1F3AC}Video Converter\u00D7',
      '\u{1F4E1}Media Server\u00D7',
      '\u{1F4D6}Manual\u00D7',
    ]);
    expect(tabState()).toEqual([
      ['tab tab--active', 'true'],
      ['tab', 'false'],
      ['tab', 'false'],
    ]);
    const parts = [...tabs()[MANUAL].children].map((el) => [el.className, el.getAttribute('aria-hidden')]);
    expect(parts).toEqual([
      ['tab__separator', 'true'],
      ['tab__icon', 'true'],
      ['tab__label', null],
      ['tab__close', 'true'],
    ]);
    expect(tabs().every((t) => t.type === 'button')).toBe(true);
  });

  it('switches on a click anywhere on the tab, the close mark included', async () => {
    renderApp();
    await settle();
    fireEvent.click(tabs()[MANUAL].querySelector('.tab__close'));
    expect(tabState()).toEqual([
      ['tab', 'false'],
      ['tab', 'false'],
      ['tab tab--active', 'true'],
    ]);
    expect(tabs()).toHaveLength(3);
    expect(document.querySelector('.manual')).not.toBeNull();
    fireEvent.click(tabs()[MANUAL]);
    expect(document.querySelector('.manual')).not.toBeNull();
    fireEvent.click(tabs()[CONVERTER].querySelector('.tab__label'));
    expect(document.querySelector('.dropzone')).not.toBeNull();
    expect(document.querySelector('.manual')).toBeNull();
  });

  it('shows the header above every screen', async () => {
    renderApp();
    await settle();
    for (const tab of [CONVERTER, SERVER, MANUAL]) {
      fireEvent.click(tabs()[tab]);
      const content = document.querySelector('.app > .app__content');
      expect(content.children[0].tagName).toBe('HEADER');
      expect(content.querySelector('header.header > h1').textContent).toBe('Vidmora');
      expect(textOf('subtitle')).toBe('iPad/macOS-optimized MP4 + WebVTT subtitles');
      expect(content.children[1].matches('main.main[role="tabpanel"]')).toBe(true);
    }
  });

  it('keeps the chosen file, folder and option across a change of tab', async () => {
    const { bridge } = renderApp();
    await settle();
    bridge.resolveWith('SelectOutputFolder', '/out');
    await drop(['/v/keep.mov']);
    fireEvent.click(screen.getByRole('button', { name: 'Select output folder' }));
    await settle();
    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.click(tabs()[MANUAL]);
    fireEvent.click(tabs()[SERVER]);
    fireEvent.click(tabs()[CONVERTER]);
    expect(textOf('file-name')).toBe('\u{1F4C4} keep.mov');
    expect(textOf('output-hint')).toBe('/out');
    expect(screen.getByRole('checkbox').checked).toBe(false);
  });
});

describe('manual', () => {
  // jsdom's user agent names Linux.
  const INSTALL_HINT =
    'This app uses ffmpeg to convert video. Install it once with your package manager: sudo apt install ffmpeg.';
  const INCLUDED = 'This build includes ffmpeg and ffprobe \u2014 no installation needed.';

  it.each([
    ['true', (b) => b.resolveWith('UsingBundledFFmpeg', true), INCLUDED],
    ['false', (b) => b.resolveWith('UsingBundledFFmpeg', false), INSTALL_HINT],
    ['a failure', (b) => b.rejectWith('UsingBundledFFmpeg', 'no tools'), INSTALL_HINT],
  ])('follows UsingBundledFFmpeg answering %s', async (_, arrange, text) => {
    arrange(window.vidmora);
    const { bridge } = renderApp();
    await settle();
    fireEvent.click(tabs()[MANUAL]);
    expect(requirements().textContent).toBe(text);
    const bold = [...requirements().querySelectorAll('strong')].map((el) => el.textContent);
    expect(bold).toEqual(text === INCLUDED ? ['ffmpeg', 'ffprobe'] : ['ffmpeg']);
    expect(requirements().querySelector('code')?.textContent).toBe(
      text === INCLUDED ? undefined : 'sudo apt install ffmpeg',
    );
    fireEvent.click(tabs()[CONVERTER]);
    fireEvent.click(tabs()[MANUAL]);
    expect(bridge.callsOf('UsingBundledFFmpeg')).toHaveLength(1);
  });

  it('shows the install hint until a late true answer arrives', async () => {
    window.vidmora.hold('UsingBundledFFmpeg');
    const { bridge } = renderApp();
    await settle();
    fireEvent.click(tabs()[MANUAL]);
    expect(requirements().textContent).toBe(INSTALL_HINT);
    act(() => bridge.pending('UsingBundledFFmpeg')[0].resolve(true));
    await settle();
    expect(requirements().textContent).toBe(INCLUDED);
  });

  it('names the controls as the converter screen spells them', async () => {
    renderApp();
    await settle();
    fireEvent.click(tabs()[MANUAL]);
    const manual = document.querySelector('.manual');
    expect(manual.querySelector('h2.manual__title').textContent).toBe('How to use Vidmora');
    expect(manual.querySelector('p.manual__intro').textContent).toMatch(/MP4.*iPad.*macOS.*H\.264 \+ AAC.*WebVTT/);
    expect([...manual.querySelectorAll('h3.manual__heading')].map((h) => h.textContent)).toEqual([
      '1. Select a video',
      '2. Choose output folder (optional)',
      '3. Options',
      '4. Start conversion',
      '5. Several files at once',
      'Share with other devices',
      'FFmpeg / requirements',
    ]);
    const texts = [...manual.querySelectorAll('p.manual__text')];
    const boldOf = (p) => [...p.querySelectorAll('strong')].map((el) => el.textContent);
    expect(texts.slice(0, 5).map(boldOf)).toEqual([
      ['Video Converter', 'Select video file'],
      ['Select output folder'],
      ['Use hardware acceleration (faster)'],
      ['Start', 'Cancel'],
      ['Select video file', 'Cancel', 'Remove', 'Cancel all', 'Show in folder'],
    ]);
    expect(texts[0].textContent).toContain('Supported formats: MP4, MKV, MOV, AVI, WebM, WMV, FLV, M4V, MPEG, TS, M2TS, MTS, 3GP, OGV, VOB.');
    // jsdom's user agent is not a Mac's: the Linux wording.
    expect(texts[2].textContent).toBe(
      'Use hardware acceleration (faster) \u2014 leave this ticked for much faster conversion with VA-API or ' +
        'NVENC. Without such video hardware the software encoder is used. Untick it only if you run into ' +
        'compatibility problems.',
    );
    // Each heading is followed by its paragraphs; sharing takes two.
    expect([...manual.children].map((el) => el.tagName).join(' ')).toBe(
      'H2 P H3 P H3 P H3 P H3 P H3 P H3 P P H3 P',
    );
    expect(texts.slice(5, 7).map(boldOf)).toEqual([['Media Server', 'Select media folder', 'Save'], []]);
    expect([...texts[6].querySelectorAll('code')].map((el) => el.textContent)).toEqual([
      'sudo apt install avahi-daemon',
      'systemctl --user enable --now vidmora-serve',
    ]);
  });
});
