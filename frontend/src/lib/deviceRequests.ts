import type { Device } from './types';

type Kind = 'normal' | 'force';

export interface DeviceRequestDeps {
  invoke(command: 'get_devices' | 'refresh_devices_now' | 'trigger_discovery'): Promise<Device[]>;
  apply(list: Device[]): void;
  setDiscovering(active: boolean): void;
  burstActive(): boolean;
}

// The device-list requests: one at a time (callers join it), the newest generation wins, a
// forced refresh asked for during a normal request runs once after it, one discovery call at a time.
export class DeviceRequests {
  generation = 0;
  private request: { kind: Kind; promise: Promise<Device[] | null> } | null = null;
  private chainedForce: Promise<Device[] | null> | null = null;
  private discoveryCalls = 0;

  constructor(private readonly deps: DeviceRequestDeps) {}

  advance(): number {
    this.generation += 1;
    return this.generation;
  }

  discoveryUnderWay(): boolean {
    return this.discoveryCalls > 0;
  }

  private applyIfCurrent(generation: number, list: Device[]): void {
    if (this.generation === generation) this.deps.apply(list);
  }

  private appliedWhenCurrent(generation: number) {
    return (list: Device[]) => {
      this.applyIfCurrent(generation, list);
      return list;
    };
  }

  private track(kind: Kind, promise: Promise<Device[] | null>): Promise<Device[] | null> {
    const request = { kind, promise };
    this.request = request;
    void promise.finally(() => {
      if (this.request === request) this.request = null;
    });
    return promise;
  }

  refreshDevices(): Promise<Device[] | null> {
    if (this.request) return this.request.promise;
    const generation = this.advance();
    return this.track(
      'normal',
      this.deps.invoke('get_devices').then(this.appliedWhenCurrent(generation), (error) => {
          console.error('Failed to get devices:', error);
          return null;
      }),
    );
  }

  forceRefreshDevices(): Promise<Device[] | null> {
    if (this.request?.kind === 'force') return this.request.promise;
    if (this.request) {
      if (!this.chainedForce) {
        const chained = this.request.promise.then(() => {
          this.chainedForce = null;
          return this.forceRefreshDevices();
        });
        this.chainedForce = chained;
      }
      return this.chainedForce;
    }
    const generation = this.advance();
    return this.track(
      'force',
      this.deps.invoke('refresh_devices_now').then(this.appliedWhenCurrent(generation), async (error) => {
          console.error('Failed to refresh devices immediately:', error);
          try {
            return this.appliedWhenCurrent(generation)(await this.deps.invoke('get_devices'));
          } catch (second) {
            console.error('Failed to refresh devices after immediate refresh:', second);
            return null;
          }
      }),
    );
  }

  async triggerDiscovery(): Promise<void> {
    if (this.discoveryCalls > 0) return;
    this.discoveryCalls += 1;
    const generation = this.advance();
    this.deps.setDiscovering(true);
    try {
      const list = await this.deps.invoke('trigger_discovery');
      this.applyIfCurrent(generation, list);
    } catch (error) {
      console.error('Failed to trigger discovery:', error);
      await this.refreshDevices();
    } finally {
      this.discoveryCalls -= 1;
      this.deps.setDiscovering(this.deps.burstActive() || this.discoveryCalls > 0);
    }
  }
}

export interface BurstDeps {
  triggerDiscovery(): void;
  forceRefresh(): void;
  setCountdown(seconds: number): void;
  // Called after the burst stopped, so the owner can recompute its discovering flag.
  stopped(): void;
  started(): void;
}

export const burstSeconds = 10;

// A ten-second discovery burst: a discovery call at once and every 900 ms, a countdown every
// 250 ms, and a forced refresh when it ends.
export class DiscoveryBurst {
  active = false;
  private timers: Array<ReturnType<typeof setInterval>> = [];
  private timeout: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: BurstDeps) {}

  start(): void {
    this.clear();
    this.active = true;
    const startedAt = Date.now();
    this.deps.setCountdown(burstSeconds);
    this.deps.started();
    this.deps.triggerDiscovery();
    this.timers.push(setInterval(() => this.deps.triggerDiscovery(), 900));
    this.timers.push(
      setInterval(() => {
        this.deps.setCountdown(Math.max(0, burstSeconds - Math.floor((Date.now() - startedAt) / 1000)));
      }, 250),
    );
    this.timeout = setTimeout(() => {
      this.deps.forceRefresh();
      this.stop();
    }, burstSeconds * 1000);
  }

  stop(): void {
    this.clear();
    this.deps.setCountdown(0);
    this.deps.stopped();
  }

  private clear(): void {
    this.timers.forEach((timer) => clearInterval(timer));
    this.timers = [];
    if (this.timeout !== null) clearTimeout(this.timeout);
    this.timeout = null;
    this.active = false;
  }
}
