import { startSettings } from '../startup.js';
export function start(panel) { startSettings({ root: panel }); }
