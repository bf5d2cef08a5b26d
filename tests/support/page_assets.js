// Lets node tests import page modules that import pictures: import this first, then the page
// modules dynamically (static imports are loaded before any hook is registered).
import { register } from 'node:module';

register('./asset_hooks.mjs', import.meta.url);
