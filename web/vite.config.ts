import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';
import { bootScripts } from './config/boot-scripts.js';
import { mediaHost, serviceOrigin } from './config/origins.js';

const SERVICE_ORIGIN = serviceOrigin();
// app.html reads the media host through SvelteKit's public env placeholder.
process.env.PUBLIC_QN_MEDIA_HOST = mediaHost();

export default defineConfig({
  plugins: [sveltekit(), bootScripts(SERVICE_ORIGIN)],
  define: {
    __QN_SERVICE_ORIGIN__: JSON.stringify(SERVICE_ORIGIN),
    __QN_MEDIA_HOST__: JSON.stringify(process.env.PUBLIC_QN_MEDIA_HOST)
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node'
  }
});
