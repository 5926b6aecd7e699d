import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DeviceRequests, DiscoveryBurst } from '../../src/lib/deviceRequests';
import type { Device } from '../../src/lib/types';

const list = (name: string): Device[] => [
  { device_id: name, device_name: name, device_type: 'desktop', ip: '10.0.0.1', port: 7891, last_seen: 0, is_online: true },
];

// A back end whose answers the test releases one by one.
function scripted() {
  const pending: Array<{ command: string; resolve(v: Device[]): void; reject(e: unknown): void }> = [];
  const applied: string[] = [];
  const requests = new DeviceRequests({
    invoke: (command) => new Promise((resolve, reject) => pending.push({ command, resolve, reject })),
    apply: (l) => applied.push(l[0].device_id),
    setDiscovering: () => {},
    burstActive: () => false,
  });
  const settle = async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  };
  return { pending, applied, requests, settle };
}

describe('device-list requests', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  it('callers join the request under way', async () => {
    const { pending, applied, requests, settle } = scripted();
    const a = requests.refreshDevices();
    const b = requests.refreshDevices();
    expect(pending).toHaveLength(1);
    pending[0].resolve(list('x'));
    expect(await Promise.all([a, b])).toEqual([list('x'), list('x')]);
    await settle();
    expect(applied).toEqual(['x']);
  });

  it('an answer of an older generation is not applied', async () => {
    const { pending, applied, requests, settle } = scripted();
    void requests.refreshDevices();
    void requests.triggerDiscovery();
    pending[1].resolve(list('discovered'));
    await settle();
    pending[0].resolve(list('stale'));
    await settle();
    expect(applied).toEqual(['discovered']);
  });

  it('forced refreshes during a normal request run once, after it, also when it failed', async () => {
    const { pending, requests, settle } = scripted();
    void requests.refreshDevices();
    const forced = [requests.forceRefreshDevices(), requests.forceRefreshDevices()];
    expect(pending.map((p) => p.command)).toEqual(['get_devices']);
    pending[0].reject('offline');
    await settle();
    expect(pending.map((p) => p.command)).toEqual(['get_devices', 'refresh_devices_now']);
    void requests.forceRefreshDevices();
    expect(pending).toHaveLength(2);
    pending[1].resolve(list('fresh'));
    expect(await Promise.all(forced)).toEqual([list('fresh'), list('fresh')]);
  });

  it('a failed forced refresh falls back to the normal list', async () => {
    const { pending, applied, requests, settle } = scripted();
    const forced = requests.forceRefreshDevices();
    pending[0].reject('boom');
    await settle();
    expect(pending[1].command).toBe('get_devices');
    pending[1].resolve(list('plain'));
    expect(await forced).toEqual(list('plain'));
    expect(applied).toEqual(['plain']);
  });

  it('one discovery call at a time', async () => {
    const { pending, requests, settle } = scripted();
    void requests.triggerDiscovery();
    void requests.triggerDiscovery();
    expect(pending).toHaveLength(1);
    pending[0].resolve(list('d'));
    await settle();
    void requests.triggerDiscovery();
    expect(pending).toHaveLength(2);
  });
});

describe('discovery burst', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('calls at once and every 900 ms, counts down in whole seconds and ends with a forced refresh', () => {
    const seen: number[] = [];
    const calls = { trigger: 0, force: 0, stopped: 0 };
    const burst = new DiscoveryBurst({
      triggerDiscovery: () => (calls.trigger += 1),
      forceRefresh: () => (calls.force += 1),
      setCountdown: (n) => seen.push(n),
      started: () => {},
      stopped: () => (calls.stopped += 1),
    });
    burst.start();
    vi.advanceTimersByTime(10_000);
    expect(calls).toEqual({ trigger: 12, force: 1, stopped: 1 });
    expect([...new Set(seen)]).toEqual([10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0]);
    expect(burst.active).toBe(false);
    vi.advanceTimersByTime(5000);
    expect(calls.trigger).toBe(12);
  });

  it('starting again restarts the count without a stop in between', () => {
    const calls = { stopped: 0 };
    const burst = new DiscoveryBurst({
      triggerDiscovery: () => {},
      forceRefresh: () => {},
      setCountdown: () => {},
      started: () => {},
      stopped: () => (calls.stopped += 1),
    });
    burst.start();
    vi.advanceTimersByTime(6000);
    burst.start();
    vi.advanceTimersByTime(6000);
    expect(calls.stopped).toBe(0);
    expect(burst.active).toBe(true);
    vi.advanceTimersByTime(4000);
    expect(calls.stopped).toBe(1);
  });
});
