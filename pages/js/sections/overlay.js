import { el } from '../dom.js';
export function start(panel) { panel.append(el('h1', {}, '悬浮窗')); }
