// The only way out of the page to the web: links open in the user's browser, and only links to
// the maker's own site over https. The page itself never navigates.
import { androidBridge } from '../android/bridge';
import { openUrl } from '../host';

export const trustedHost: string = __SKIFF_UPDATE_HOST__;
export const downloadPageUrl = `https://${trustedHost}/download`;

export const untrustedUrlError = 'Refusing to open an untrusted external URL';

// "https://", exactly the trusted host, then "/" or the end: a longer host that merely begins
// with it ("skiffdrop.app.evil.com"), a port, user info or another scheme is refused.
export function isTrustedUrl(url: string, host: string = trustedHost): boolean {
  const prefix = `https://${host}`;
  if (!url.startsWith(prefix)) return false;
  const rest = url.slice(prefix.length);
  return rest === '' || rest.startsWith('/');
}

export async function openTrustedUrl(url: string): Promise<void> {
  if (!isTrustedUrl(url)) throw new Error(untrustedUrlError);
  const bridge = androidBridge();
  if (bridge && typeof bridge.openExternalUrl === 'function') {
    try {
      if (bridge.openExternalUrl(url) === true) return;
    } catch (err) {
      console.error('Android external URL bridge failed:', err);
    }
  }
  await openUrl(url);
}

export const openDownloadPage = () => openTrustedUrl(downloadPageUrl);
