// See https://svelte.dev/docs/kit/types#app.d.ts
declare global {
  namespace App {}
  /** True in builds that carry the browser demo backend (development, tests, the demo build). */
  const __KORVANE_DEMO__: boolean;
  interface ImportMetaEnv {
    readonly VITE_DEMO_ACCOUNT_PASSWORD?: string;
    readonly VITE_DEMO_SERVER_PASSWORD?: string;
    readonly VITE_DEMO_SETUP_TOKEN?: string;
  }
}

export {};
