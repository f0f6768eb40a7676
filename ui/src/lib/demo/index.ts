// What the page loads of the demo when it runs without the desktop shell (see bridge/shell.ts):
// the in-memory backend and the stand-in shell a browser test can ask for.
export { demo } from './backend';
export { demoShell } from './shell';
