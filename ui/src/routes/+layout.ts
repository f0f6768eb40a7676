// The UI is a client-only single page: no server rendering, no prerendered pages.
export const ssr = false;
export const prerender = false;
