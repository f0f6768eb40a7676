import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The demo build (browser demo and browser tests) goes to build-demo/, beside the embedded build.
const out = process.env.KORVANE_UI_DEMO === '1' ? 'build-demo' : 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // A single-page build: every unknown path falls back to index.html, which the shell serves.
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
    alias: { $views: 'src/views' },
    version: { name: '0.4.0' }
  }
};

export default config;
