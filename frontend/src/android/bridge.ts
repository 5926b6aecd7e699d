// The Android host's bridge object. The Android app that hosts this page in a web view puts
// `SkiffdropAndroid` on the window; the desktop shell never does, so every use here first asks
// whether a method is present and does nothing otherwise.

export interface AndroidBridge {
  setPresenceInfo?(deviceId: string, name: string, ip: string, port: number): void;
  takeSharedFiles?(): string | null | undefined;
  publishReceivedFile?(filePath: string, fileName: string, fileKind: string, toGallery: boolean, toDownloads: boolean): string;
  setTransferPerformanceMode?(on: boolean): void;
  setColorScheme?(theme: string): void;
  setLanguage?(language: string): void;
  showNotification?(title: string, body: string): void;
  openExternalUrl?(url: string): boolean;
  pickImages?(): void;
  pickFolder?(): void;
  pickFiles?(): void;
  pickReceiveDirectory?(): void;
  copyText?(text: string): boolean;
  showKeyboard?(): void;
}

declare global {
  interface Window {
    SkiffdropAndroid?: AndroidBridge;
    __SKIFFDROP_HANDLE_ANDROID_BACK__?: () => boolean;
  }
}

export function androidBridge(): AndroidBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.SkiffdropAndroid;
}

// The page runs inside the Android host: its bridge is there, or the user agent says Android.
export function isMobileRuntime(): boolean {
  if (typeof window === 'undefined') return false;
  if (window.SkiffdropAndroid) return true;
  return /android/i.test(window.navigator?.userAgent ?? '');
}
