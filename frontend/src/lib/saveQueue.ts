// Saves of one record type, one at a time, newest wins.
//
// Each edit is sent whole, so a slower earlier save finishing last must not undo a newer edit:
// at most one save is in flight and only the newest waiting record follows it. A read-back is
// applied only when no newer edit waits; a failure rolls back to the last record the back end
// answered and drops the waiting one.
export interface SaveHooks<T> {
  send(record: T): Promise<T>;
  applied(answer: T, previous: T | null): Promise<void> | void;
  failed(error: unknown, rollback: T | null): void;
}

interface Waiting<T> {
  record: T;
  settle: Array<(saved: boolean) => void>;
}

export class LatestSaveQueue<T> {
  private confirmed: T | null = null;
  private waiting: Waiting<T> | null = null;
  private running = false;

  constructor(private readonly hooks: SaveHooks<T>) {}

  setConfirmed(record: T | null): void {
    this.confirmed = record;
  }

  lastConfirmed(): T | null {
    return this.confirmed;
  }

  save(record: T): Promise<boolean> {
    return new Promise((resolve) => {
      const settle = this.waiting ? [...this.waiting.settle, resolve] : [resolve];
      this.waiting = { record, settle };
      if (!this.running) void this.drain();
    });
  }

  private async drain(): Promise<void> {
    this.running = true;
    while (this.waiting) {
      const job = this.waiting;
      this.waiting = null;
      const previous = this.confirmed;
      try {
        const answer = await this.hooks.send(job.record);
        this.confirmed = answer;
        if (!this.waiting) await this.hooks.applied(answer, previous);
        job.settle.forEach((settle) => settle(true));
      } catch (error) {
        const dropped = this.waiting as Waiting<T> | null;
        this.waiting = null;
        this.hooks.failed(error, this.confirmed);
        [...job.settle, ...(dropped?.settle ?? [])].forEach((settle) => settle(false));
      }
    }
    this.running = false;
  }
}
