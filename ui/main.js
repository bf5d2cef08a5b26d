// The page script: the chat window shows the chat page, every other window the mascot page.
import { h, render } from 'preact';
import './style.css';
import { bridge } from './common/bridge.js';
import { ChatPage } from './pages/chat_page.js';
import { MascotPage } from './pages/mascot_page.js';

const Page = bridge.label() === 'chat' ? ChatPage : MascotPage;
render(h(Page, { bridge }), document.getElementById('root'));
document.documentElement.dataset.ready = '1';
