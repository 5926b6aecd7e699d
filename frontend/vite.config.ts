import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The window shell serves the page with this policy; the preview server repeats it so that the
// browser tests meet the same rules (no inline script, no frames, nothing from elsewhere).
export const shellContentSecurityPolicy = "default-src 'self'; script-src 'self'; frame-src 'none'";

// The maker's host, the one value shared with the update check of the back end: the build of
// the program passes its SKIFF_UPDATE_HOST (cmake/update.cmake) here; a page built alone uses
// the same default.
export const defaultUpdateHost = 'skiffdrop.app';
export const updateHost = process.env.SKIFF_UPDATE_HOST || defaultUpdateHost;
if (!/^[A-Za-z0-9.-]+$/.test(updateHost)) throw new Error(`SKIFF_UPDATE_HOST must be a bare host name: ${updateHost}`);

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: { __SKIFF_UPDATE_HOST__: JSON.stringify(updateHost) },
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
