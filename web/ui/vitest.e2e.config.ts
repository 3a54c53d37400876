import { defineConfig } from 'vitest/config'

// Browser tests: one real `corvane serve` and one Chromium for the whole run, tests in sequence.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 120_000,
    // Clean-up hooks remove datasets of tens of thousands of files, slow on a busy disk.
    hookTimeout: 180_000,
  },
})
