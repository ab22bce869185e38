import { startSignIn } from '../sign_in.js';
export function start(panel) { startSignIn({ root: panel }); }
