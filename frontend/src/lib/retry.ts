export const startupRetryPauses = [80, 160, 320, 640, 1000];

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// At most one attempt more than there are pauses; the last failure is raised.
export async function invokeWithRetry<T>(
  command: string,
  attempt: () => Promise<T>,
  pauses: readonly number[] = startupRetryPauses,
  wait: (ms: number) => Promise<void> = sleep,
): Promise<T> {
  for (let n = 1; ; n += 1) {
    try {
      return await attempt();
    } catch (error) {
      console.warn(`[startup] ${command} attempt ${n} failed`, error);
      if (n > pauses.length) throw error;
      await wait(pauses[n - 1]);
    }
  }
}
