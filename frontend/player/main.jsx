import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import Player from './Player.jsx';
import './player.css';

const fetchFn = window.fetch.bind(window);

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <Player fetchFn={fetchFn} />
  </StrictMode>,
);
