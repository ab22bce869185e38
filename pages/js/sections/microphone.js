import { startMicrophone } from '../microphone.js';
export function start(panel) { startMicrophone({ root: panel }); }
