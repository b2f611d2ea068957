import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The console is a client-only single-page application: the server answers every path that
// is not a built file with index.html, and the client router takes it from there.
//
// The repository's build runs `npm run build` with TARNO_WEB_DIST (where the built tree goes)
// and TARNO_WEB_KIT (SvelteKit's own work files) pointing into the CMake build tree, so the
// source tree never holds build output. TARNO_VERSION stamps _app/version.json.
const dist = process.env.TARNO_WEB_DIST || 'build';

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: dist, assets: dist, fallback: 'index.html' }),
    outDir: process.env.TARNO_WEB_KIT || '.svelte-kit',
    paths: { relative: false },
    version: { name: process.env.TARNO_VERSION || 'dev' }
  }
};
