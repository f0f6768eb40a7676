import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

// The build the desktop program embeds carries no demo backend; development, the unit tests and
// the demo build (KORVANE_UI_DEMO=1, for browsers and the browser tests) do.
// KORVANE_UPDATE_ENDPOINT is the same build setting the desktop program is configured with: the
// settings page names its host.
function updateHost(endpoint: string | undefined): string {
  try {
    return endpoint ? new URL(endpoint).host : '';
  } catch {
    throw new Error(`KORVANE_UPDATE_ENDPOINT is not an address: ${endpoint}`);
  }
}

export default defineConfig(({ mode }) => ({
  plugins: [sveltekit()],
  define: {
    __KORVANE_DEMO__: JSON.stringify(mode !== 'production' || process.env.KORVANE_UI_DEMO === '1'),
    __KORVANE_UPDATE_HOST__: JSON.stringify(updateHost(process.env.KORVANE_UPDATE_ENDPOINT))
  },
  server: { port: 1420, strictPort: true },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    benchmark: { include: ['src/**/*.bench.ts'] },
    setupFiles: ['src/test-setup.ts'],
    // Loaded CI machines make the first import of a large module graph slow; no test waits on time.
    testTimeout: 20_000
  }
}));
