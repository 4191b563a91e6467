import { useEffect, useRef, useState } from 'react';
import * as bridge from './bridge.js';
import ConverterScreen from './ConverterScreen.jsx';
import ManualScreen from './ManualScreen.jsx';
import ServerScreen from './ServerScreen.jsx';
import { useConversion } from './conversion.js';
import { useConversionQueue } from './queue.js';
import { useServerPanel } from './server-panel.js';

const TABS = [
  { id: 'converter', label: 'Video Converter', icon: '\u{1F3AC}' },
  { id: 'server', label: 'Media Server', icon: '\u{1F4E1}' },
  { id: 'manual', label: 'Manual', icon: '\u{1F4D6}' },
];

// Asked once when the page starts; the manual reads it.
function useToolsIncluded() {
  const [toolsIncluded, setToolsIncluded] = useState(false);
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    bridge.call('UsingBundledFFmpeg').then(
      (included) => setToolsIncluded(Boolean(included)),
      () => setToolsIncluded(false),
    );
  }, []);
  return toolsIncluded;
}

// The tab bar, the header and the shown screen. The screens' state lives here, in hooks, so
// that switching tabs loses nothing.
export default function App() {
  const [activeTab, setActiveTab] = useState('converter');
  const server = useServerPanel({ active: activeTab === 'server' });
  const toolsIncluded = useToolsIncluded();
  const queue = useConversionQueue();
  const conversion = useConversion(queue);

  return (
    <div className="app">
      <nav className="tabs-bar" role="tablist">
        {TABS.map((tab) => {
          const active = tab.id === activeTab;
          return (
            <button
              key={tab.id}
              type="button"
              role="tab"
              aria-selected={active}
              className={active ? 'tab tab--active' : 'tab'}
              onClick={() => setActiveTab(tab.id)}
            >
              <span className="tab__separator" aria-hidden="true" />
              <span className="tab__icon" aria-hidden="true">
                {tab.icon}
              </span>
              <span className="tab__label">{tab.label}</span>
              <span className="tab__close" aria-hidden="true">
                {'\u00D7'}
              </span>
            </button>
          );
        })}
      </nav>
      {/* The Media Server tab sets its code beside its controls, so its column is wider. */}
      <div className={activeTab === 'server' ? 'app__content app__content--wide' : 'app__content'}>
        <header className="header">
          <h1>Vidmora</h1>
          <p className="subtitle">iPad/macOS-optimized MP4 + WebVTT subtitles</p>
        </header>
        <main className="main" role="tabpanel">
          {activeTab === 'converter' && <ConverterScreen conversion={conversion} queue={queue} />}
          {activeTab === 'server' && <ServerScreen server={server} />}
          {activeTab === 'manual' && <ManualScreen toolsIncluded={toolsIncluded} />}
        </main>
      </div>
    </div>
  );
}
