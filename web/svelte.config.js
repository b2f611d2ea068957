import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The console is a client-only single-page application: the server answers every path that
// is not a built file with index.html, and the client router takes it from there.
//
// The repository's build copies these sources into the CMake build tree and builds there,
// so the built tree ("build/") and SvelteKit's work files (".svelte-kit/") never land in the
// source tree. TARNO_VERSION stamps _app/version.json.

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html' }),
    paths: { relative: false },
    version: { name: process.env.TARNO_VERSION || 'dev' }
  }
};
