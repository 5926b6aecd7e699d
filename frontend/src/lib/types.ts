// Records exchanged with the back end, as its JSON writes them (snake_case keys).

export interface Settings {
  device_id: string;
  device_name: string;
  download_path: string;
  speed_limit: number;
  transfer_port: number;
  auto_start: boolean;
  notification: boolean;
  theme: string;
  language: string;
  [androidOnly: string]: unknown;
}

export interface Device {
  device_id: string;
  device_name: string;
  device_type: string;
  ip: string;
  port: number;
  last_seen: number;
  is_online: boolean;
  alias?: string | null;
  is_favorite?: boolean;
}

export interface ChatMessage {
  message_id: string;
  device_id: string;
  file_id: string;
  file_name: string;
  file_size: number;
  file_type: string;
  direction: string;
  status: string;
  timestamp: number;
  thumbnail?: string | null;
  progress?: number | null;
  speed?: number | null;
  error?: string | null;
  file_path?: string | null;
}

export interface HistoryPage {
  messages: ChatMessage[];
  total_count: number;
  sent_count: number;
  received_count: number;
  total_size: number;
  has_more: boolean;
}

export interface UpdateCheckResult {
  current_version: string;
  latest_version?: string | null;
  published_at?: string | null;
  download_page?: string | null;
  update_available: boolean;
}

export type Language = 'en' | 'zh';
export type View = 'devices' | 'history' | 'settings';
export type UpdateStatus = 'idle' | 'checking' | 'available' | 'latest' | 'failed';
