// Values fixed when the page is built (vite.config.ts defines them).

// The maker's host: the only place links may lead, and where the download page lives.
declare const __SKIFF_UPDATE_HOST__: string;
