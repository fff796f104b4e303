import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { serviceOrigin } from './config/origins.js';

const SERVICE_ORIGIN = serviceOrigin();
// The config is loaded again in the prerendering process; the build time is
// taken once and inherited so every part of one build names the same version.
const BUILD_TIME = (process.env.QN_BUILD_TIME ||= String(Date.now()));

// Embeds the page may frame besides the service itself.
const EMBED_ORIGINS = [
  'https://www.youtube-nocookie.com',
  'https://open.spotify.com',
  'https://w.soundcloud.com',
  'https://bandcamp.com',
  'https://embed.music.apple.com'
];

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: '../www', assets: '../www', fallback: '200.html', strict: true }),
    // The desktop program compares bundle versions as build times in milliseconds.
    version: { name: BUILD_TIME },
    // Small style sheets, the desktop components' among them, go inline into
    // each page's head, so the launch intro is styled the moment it renders.
    inlineStyleThreshold: 5120,
    csp: {
      mode: 'hash',
      directives: {
        'default-src': ['self'],
        'frame-src': ['self', SERVICE_ORIGIN, ...EMBED_ORIGINS],
        'worker-src': ['self', 'blob:'],
        'connect-src': ['self', 'https:', 'wss:'],
        'font-src': ['self'],
        'img-src': ['self', 'data:', 'blob:', 'https:'],
        'manifest-src': ['self'],
        'media-src': ['self', 'blob:', 'https:'],
        'object-src': ['none'],
        'script-src': ['self', 'https://static.cloudflareinsights.com'],
        'style-src': ['self', 'unsafe-inline'],
        'base-uri': ['self'],
        'form-action': ['self']
      }
    }
  }
};
