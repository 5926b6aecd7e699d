// The update check of the root: once at start-up and on the settings page's request. Two asks
// while a check runs share its one `check_for_updates` call; a newer version opens the maker's
// download page in the browser by itself.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../host';
import { openDownloadPage } from '../lib/links';
import type { UpdateCheckResult, UpdateStatus } from '../lib/types';

// Started once per page life, whatever the root's mounts.
let startupCheckStarted = false;

export function useUpdateCheck() {
  const [status, setStatus] = useState<UpdateStatus>('idle');
  const [result, setResult] = useState<UpdateCheckResult | null>(null);
  const running = useRef<Promise<UpdateCheckResult> | null>(null);

  const checkForUpdates = useCallback((): Promise<UpdateCheckResult> => {
    if (running.current) return running.current;
    setStatus('checking');
    const run = (async () => {
      try {
        const answer = await invoke<UpdateCheckResult>('check_for_updates');
        setResult(answer);
        setStatus(answer.update_available ? 'available' : 'latest');
        if (answer.update_available) {
          openDownloadPage().catch((err) => console.error('Failed to open download page:', err));
        }
        return answer;
      } catch (err) {
        setStatus('failed');
        throw err;
      }
    })();
    running.current = run;
    run.then(
      () => {
        running.current = null;
      },
      () => {
        running.current = null;
      },
    );
    return run;
  }, []);

  useEffect(() => {
    if (startupCheckStarted) return;
    startupCheckStarted = true;
    checkForUpdates().catch((err) => console.error('Failed to check for updates at startup:', err));
  }, [checkForUpdates]);

  // The settings pages' button: a failure shows only through the status.
  const onCheckUpdates = useCallback(() => {
    checkForUpdates().catch(() => undefined);
  }, [checkForUpdates]);

  return { updateStatus: status, updateResult: result, checkForUpdates, onCheckUpdates };
}
