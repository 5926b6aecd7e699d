// The update check on the settings pages: its outcome comes from the root, the button asks the
// root for a check.
import { RefreshCw } from 'lucide-react';
import type { Language, UpdateCheckResult, UpdateStatus } from '../lib/types';
import { localeTag, pickText } from '../lib/language';

export function updateStatusText(status: UpdateStatus, result: UpdateCheckResult | null, language: Language): string {
  switch (status) {
    case 'checking':
      return pickText(language, '正在检查更新…', 'Checking for updates…');
    case 'available': {
      const version = result?.latest_version ?? '';
      return pickText(language, `发现新版本 v${version}，正在打开下载页。`, `Version v${version} is available. Opening downloads.`);
    }
    case 'latest':
      return pickText(language, '当前已是最新版本。', 'You are using the latest version.');
    case 'failed':
      return pickText(language, '暂时无法检查更新，请稍后重试。', 'Could not check for updates. Try again later.');
    default:
      return pickText(language, '启动时会自动检查更新。', 'Updates are checked automatically at startup.');
  }
}

// The release date alone, in the page language's medium style; nothing when it does not read as a date.
export function releaseDateText(publishedAt: string | null | undefined, language: Language): string | null {
  if (!publishedAt) return null;
  const date = new Date(publishedAt);
  if (Number.isNaN(date.getTime())) return null;
  return date.toLocaleDateString(localeTag(language), { dateStyle: 'medium' });
}

interface Props {
  language: Language;
  status: UpdateStatus;
  result: UpdateCheckResult | null;
  onCheck(): void;
}

export function UpdateCard({ language, status, result, onCheck }: Props) {
  const t = (zh: string, en: string) => pickText(language, zh, en);
  const checking = status === 'checking';
  const released = releaseDateText(result?.published_at, language);
  return (
    <div className="rounded-xl border border-slate-200 bg-slate-50 px-3 py-3" aria-label={t('软件更新', 'Software updates')} role="group">
      <div className="flex flex-wrap items-center gap-3">
        <div className="min-w-[13rem] flex-1">
          <p className="text-sm font-medium text-slate-900">{t('软件更新', 'Software updates')}</p>
          <p className={`text-xs ${status === 'failed' ? 'text-red-700' : 'text-slate-600'}`} role="status" aria-live="polite">
            {updateStatusText(status, result, language)}
          </p>
        </div>
        <button
          type="button"
          disabled={checking}
          onClick={onCheck}
          className="flex h-9 flex-none items-center gap-1.5 rounded-lg bg-slate-900 px-3 text-sm font-medium text-white"
        >
          <RefreshCw className={`h-4 w-4 ${checking ? 'animate-spin' : ''}`} aria-hidden="true" />
          {checking ? t('检查中', 'Checking') : t('检测更新', 'Check for updates')}
        </button>
      </div>
      {released && (
        <p className="mt-2 text-xs text-slate-500">
          {t('最新版本发布时间', 'Latest release')}: {released}
        </p>
      )}
    </div>
  );
}
