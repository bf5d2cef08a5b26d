// What the application's bootstrap script and the page bridge put on the window.
interface Window {
  __ZUVO__: import('./common/bridge.js').Bridge | null;
  __ZUVO_WINDOW__?: { label: string };
  __ZUVO_IPC__?: { queue?: [string, string][]; event?: (event: string, payloadText: string) => void };
}
