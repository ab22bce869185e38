import { mountUpdatePanel } from '../app_update.js';
import { startOnboarding } from '../onboarding.js';
export function start(panel) { mountUpdatePanel(panel); startOnboarding({ root: panel }); }
