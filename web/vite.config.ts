import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [sveltekit()],
  build: {
    // The terminal widget is the one large chunk and is loaded on first console use only.
    chunkSizeWarningLimit: 600
  }
});
