import { startDictionary } from '../dictionary.js';
export function start(panel) { startDictionary({ root: panel }); }
