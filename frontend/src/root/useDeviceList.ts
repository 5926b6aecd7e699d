// The device list: its requests (one at a time, the newest wins), the discovery bursts and their
// countdowns, the 700 ms poll, and the rows being deleted, which stay shown as they were and take
// no answered record until their deletion ends.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../host';
import type { Device } from '../lib/types';
import { keepShownDevices, sameDevice, sameDeviceList } from '../lib/devices';
import { DeviceRequests, DiscoveryBurst } from '../lib/deviceRequests';
import { pause, prefersReducedMotion } from '../lib/theme';
import { useStateRef } from './useStateRef';
import type { Selection } from './useSelection';

export type Deletion = { kind: 'deleted' } | { kind: 'busy' } | { kind: 'failed'; error: unknown };

export function useDeviceList({ currentDeviceRef, setCurrentDevice }: Pick<Selection, 'currentDeviceRef' | 'setCurrentDevice'>) {
  const [devices, devicesRef, setDevices] = useStateRef<Device[]>([]);
  const [deletingIds, deletingRef, setDeletingIds] = useStateRef<Set<string>>(() => new Set());
  const [isDiscovering, setIsDiscovering] = useState(false);
  const [startupCountdown, setStartupCountdown] = useState(0);
  const [refreshCountdown, setRefreshCountdown] = useState(0);
  // Rows being deleted: hidden from every answer, and kept as they were when the deletion began.
  const hiddenDeviceIds = useRef(new Set<string>());
  const pinnedDeviceIds = useRef(new Set<string>());

  const applyDeviceList = useCallback(
    (answered: Device[]) => {
      const shown = devicesRef.current;
      const list = keepShownDevices(shown, answered.filter((d) => !hiddenDeviceIds.current.has(d.device_id)));
      const pinned = shown.filter((d) => pinnedDeviceIds.current.has(d.device_id));
      const next = [...list, ...pinned];
      if (!sameDeviceList(next, shown)) setDevices(next);
      const selected = currentDeviceRef.current;
      if (!selected || pinnedDeviceIds.current.has(selected.device_id)) return;
      const found =
        list.find((d) => d.device_id === selected.device_id) ?? list.find((d) => sameDevice(d, selected)) ?? null;
      setCurrentDevice(found);
    },
    [devicesRef, currentDeviceRef, setDevices, setCurrentDevice],
  );

  // The requests and both bursts, made at their first use (never while drawing).
  const machinery = useRef<{ requests: DeviceRequests; startupBurst: DiscoveryBurst; refreshBurst: DiscoveryBurst } | null>(null);
  const parts = useCallback(() => {
    if (machinery.current) return machinery.current;
    let bursts: DiscoveryBurst[] = [];
    const burstActive = () => bursts.some((burst) => burst.active);
    const requests = new DeviceRequests({
      invoke: (command) => invoke<Device[]>(command),
      apply: applyDeviceList,
      setDiscovering: setIsDiscovering,
      burstActive,
    });
    const burst = (setCountdown: (n: number) => void) =>
      new DiscoveryBurst({
        triggerDiscovery: () => void requests.triggerDiscovery(),
        forceRefresh: () => void requests.forceRefreshDevices(),
        setCountdown,
        started: () => setIsDiscovering(true),
        stopped: () => setIsDiscovering(burstActive() || requests.discoveryUnderWay()),
      });
    bursts = [burst(setStartupCountdown), burst(setRefreshCountdown)];
    machinery.current = { requests, startupBurst: bursts[0], refreshBurst: bursts[1] };
    return machinery.current;
  }, [applyDeviceList]);

  const refreshDevices = useCallback(() => parts().requests.refreshDevices(), [parts]);
  const forceRefreshDevices = useCallback(() => parts().requests.forceRefreshDevices(), [parts]);
  const startStartupBurst = useCallback(() => parts().startupBurst.start(), [parts]);
  const deviceIds = useCallback(() => devicesRef.current.map((d) => d.device_id), [devicesRef]);

  // The sidebar's refresh: forgotten devices come back first, then a burst of its own.
  const onRefresh = useCallback(async () => {
    try {
      await invoke('restore_forgotten_devices');
    } catch (err) {
      console.error('Failed to restore forgotten devices:', err);
    }
    parts().refreshBurst.start();
  }, [parts]);

  // Whenever the list changes, the selection takes the listed record of the same id.
  useEffect(() => {
    const selected = currentDeviceRef.current;
    if (!selected) return;
    const listed = devices.find((d) => d.device_id === selected.device_id);
    if (listed && listed !== selected) setCurrentDevice(listed);
  }, [devices, currentDeviceRef, setCurrentDevice]);

  useEffect(() => {
    const timer = setInterval(() => void parts().requests.refreshDevices(), 700);
    return () => {
      clearInterval(timer);
      const { startupBurst, refreshBurst } = parts();
      startupBurst.stop();
      refreshBurst.stop();
    };
  }, [parts]);

  // The row fades out while `delete_device` runs; `forget` drops what the page keeps of the
  // device once it is deleted. A failed deletion brings the row back.
  const deleteDevice = useCallback(
    async (deviceId: string, forget: () => void): Promise<Deletion> => {
      if (deletingRef.current.has(deviceId)) return { kind: 'busy' };
      const record = devicesRef.current.find((d) => d.device_id === deviceId);
      pinnedDeviceIds.current.add(deviceId);
      hiddenDeviceIds.current.add(deviceId);
      const { requests } = parts();
      requests.advance();
      setDeletingIds(new Set(deletingRef.current).add(deviceId));
      const [outcome] = await Promise.allSettled([
        invoke('delete_device', { deviceId }),
        pause(prefersReducedMotion() ? 0 : 180),
      ]);
      let result: Deletion;
      if (outcome.status === 'fulfilled') {
        forget();
        setDevices(devicesRef.current.filter((d) => d.device_id !== deviceId));
        result = { kind: 'deleted' };
      } else {
        hiddenDeviceIds.current.delete(deviceId);
        requests.advance();
        if (record && !devicesRef.current.some((d) => d.device_id === deviceId)) {
          setDevices([...devicesRef.current, record]);
        }
        result = { kind: 'failed', error: outcome.reason };
      }
      pinnedDeviceIds.current.delete(deviceId);
      hiddenDeviceIds.current.delete(deviceId);
      const nextDeleting = new Set(deletingRef.current);
      nextDeleting.delete(deviceId);
      setDeletingIds(nextDeleting);
      return result;
    },
    [parts, devicesRef, deletingRef, setDevices, setDeletingIds],
  );

  return {
    devices,
    devicesRef,
    deviceIds,
    deletingIds,
    isDiscovering,
    // The start-up burst's countdown while it runs, else the refresh burst's.
    discoveryRemaining: startupCountdown > 0 ? startupCountdown : refreshCountdown,
    refreshDevices,
    forceRefreshDevices,
    startStartupBurst,
    onRefresh,
    deleteDevice,
  };
}

export type DeviceList = ReturnType<typeof useDeviceList>;
