// Demo fixtures, not secrets: the browser demo has no server and guards nothing with these.
// They live only in the demo build (never in the build the desktop program embeds) and can be
// replaced at build time through the environment.
const env = import.meta.env;

/** The password the demo's account commands (change password, delete account) accept. */
export const DEMO_ACCOUNT_PASSWORD: string = env.VITE_DEMO_ACCOUNT_PASSWORD || 'gast-kennwurf';
/** The server password that opens registration on a demo address containing "pass". */
export const DEMO_SERVER_PASSWORD: string = env.VITE_DEMO_SERVER_PASSWORD || 'plovrik';
/** The setup token of a demo address containing "new" or "neu". */
export const DEMO_SETUP_TOKEN: string = env.VITE_DEMO_SETUP_TOKEN || 'plovrik-begin';
