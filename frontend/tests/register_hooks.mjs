// node --import this file: serves the generated page-settings module to the unit tests.
import { register } from 'node:module';

register('../page_settings_hooks.mjs', import.meta.url);
