// @ts-check
// The views of the chat page that live in their own folders, in one place; those not built yet
// show a short placeholder.
import { h } from 'preact';

export { SettingsView } from '../views/settings/settings_view.js';
export { AboutPage } from '../views/about/about_page.js';

const placeholder = (/** @type {string} */ text) => h('div', { class: 'view-placeholder' }, h('p', null, text));

export function SetupWizard() {
  return placeholder('Setup is not available in this build yet.');
}

/** @param {any} host */
export function realSetupApi(host) {
  return {
    mock: false,
    getState: () => host.invoke('get_setup_state'),
    saveState: (/** @type {unknown} */ state) => host.invoke('save_setup_state', { state }),
  };
}

export const simulatedSetupApi = () => {
  let stored = null;
  return {
    mock: true,
    getState: async () => stored,
    saveState: async (/** @type {unknown} */ state) => {
      stored = structuredClone(state);
    },
  };
};
