// The page script: shows which window it runs in until the window pages arrive.
import { h, render } from 'preact';
import './style.css';
import { bridge, invoke } from './common/bridge.js';
import mascotUrl from './assets/mascot.png';

function Placeholder({ label }) {
  const isMascot = label !== 'chat';
  const onContextMenu = (e) => {
    e.preventDefault();
    invoke('show_context_menu').catch((err) => console.error('show_context_menu failed:', err));
  };
  return h(
    'main',
    { class: isMascot ? 'zuvo-mascot' : 'zuvo-chat', 'data-window': label, onContextMenu },
    isMascot
      ? h('img', { src: mascotUrl, alt: 'Zuvo', width: 96, height: 96, 'data-zuvo-drag-region': '' })
      : h('div', { class: 'zuvo-card', 'data-zuvo-drag-region': '' }, h('h1', null, 'Zuvo'), h('p', null, `This is the ${label} window.`)),
    h('p', { class: 'zuvo-label', id: 'zuvo-window-label' }, label),
  );
}

render(h(Placeholder, { label: bridge.label() }), document.getElementById('root'));
document.documentElement.dataset.ready = '1';
