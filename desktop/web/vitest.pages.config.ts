import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/pages/**/*.test.ts"],
    testTimeout: 30000,
    hookTimeout: 90000,
    fileParallelism: false,
  },
});
