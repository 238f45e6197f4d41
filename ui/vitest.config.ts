import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/setup.ts'],
    // CTest runs this beside the C++ tests: stay small.
    maxWorkers: 2,
  },
});
