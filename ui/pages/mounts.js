// @ts-check
// The views of the chat page that live in their own folders, in one place.
export { SettingsView } from '../views/settings/settings_view.js';
export { AboutPage } from '../views/about/about_page.js';
export { SetupWizard, SETUP_HEADING } from '../setup/setup_wizard.js';
export { realSetupApi } from '../setup/setup_api.js';
export { simulatedSetupApi } from '../setup/simulated_setup_api.js';
