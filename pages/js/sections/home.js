import { startHome } from '../home.js';
export function start(panel) { startHome({ root: panel }); }
