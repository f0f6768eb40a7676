// See https://svelte.dev/docs/kit/types#app.d.ts
declare global {
  namespace App {}
  /** True in builds that carry the browser demo backend (development, tests, the demo build). */
  const __KORVANE_DEMO__: boolean;
  /** The update server's host this build asks, empty in builds without updates. */
  const __KORVANE_UPDATE_HOST__: string;
  interface ImportMetaEnv {
    readonly VITE_DEMO_ACCOUNT_PASSWORD?: string;
    readonly VITE_DEMO_SERVER_PASSWORD?: string;
    readonly VITE_DEMO_SETUP_TOKEN?: string;
  }
}

export {};
