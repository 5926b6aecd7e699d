// Which device is selected and which view shows: read by nearly every concern of the root.
import { useCallback } from 'react';
import type { Device, View } from '../lib/types';
import { useStateRef } from './useStateRef';

export function useSelection() {
  const [currentDevice, currentDeviceRef, setCurrentDevice] = useStateRef<Device | null>(null);
  const [currentView, currentViewRef, setCurrentView] = useStateRef<View>('devices');
  // The conversation on screen: the selected device while the device view shows.
  const openDeviceId = useCallback(
    () => (currentViewRef.current === 'devices' ? currentDeviceRef.current?.device_id : undefined),
    [currentDeviceRef, currentViewRef],
  );
  return { currentDevice, currentDeviceRef, setCurrentDevice, currentView, currentViewRef, setCurrentView, openDeviceId };
}

export type Selection = ReturnType<typeof useSelection>;
