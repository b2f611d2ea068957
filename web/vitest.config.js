import { defineConfig } from 'vitest/config';

// The tests cover the plain TypeScript modules (rules, API access, stream and console
// clients); they need neither the SvelteKit plugin nor a DOM. The compiler options are given
// here because tsconfig.json extends the file that SvelteKit generates on its own runs, and
// nothing is cached, so a run writes nothing beside the sources.
export default defineConfig({
  cacheDir: '.vite',
  esbuild: {
    tsconfigRaw: JSON.stringify({
      compilerOptions: { target: 'es2022', useDefineForClassFields: true, verbatimModuleSyntax: true }
    })
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    cache: false,
    // The modules under test keep no state between tests, so one shared context per worker
    // is safe and saves most of the start-up time.
    pool: 'threads',
    isolate: false
  }
});
