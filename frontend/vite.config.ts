import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The window shell serves the page with this policy; the preview server repeats it so that the
// browser tests meet the same rules (no inline script, no frames, nothing from elsewhere).
export const shellContentSecurityPolicy = "default-src 'self'; script-src 'self'; frame-src 'none'";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: { outDir: 'dist', emptyOutDir: true, assetsInlineLimit: 0 },
  preview: {
    host: '127.0.0.1',
    strictPort: true,
    headers: { 'Content-Security-Policy': shellContentSecurityPolicy },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
