import { startHistory } from '../history_view.js';
export function start(panel) { startHistory({ root: panel }); }
