import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [sveltekit()],
  // Beside the sources being built, not in the shared node_modules.
  cacheDir: '.vite',
  build: {
    // The terminal widget is the one large chunk and is loaded on first console use only.
    chunkSizeWarningLimit: 600
  }
});
