import { Monitor } from 'lucide-react';
import { useLanguage } from '../context';
import { pickText } from '../lib/language';

export function EmptyState({ icon, title, hint }: { icon: React.ReactNode; title: string; hint?: string }) {
  return (
    <div className="flex flex-col items-center justify-center gap-2 px-6 py-12 text-center">
      <div className="flex h-12 w-12 items-center justify-center rounded-2xl bg-slate-100 text-slate-500">{icon}</div>
      <p className="text-sm font-medium text-slate-700">{title}</p>
      {hint && <p className="max-w-xs text-xs text-slate-500">{hint}</p>}
    </div>
  );
}

export function EmptyPane() {
  const language = useLanguage();
  return (
    <div className="flex h-full items-center justify-center">
      <EmptyState
        icon={<Monitor className="h-6 w-6" aria-hidden="true" />}
        title={pickText(language, '选择一台设备', 'Select a device')}
        hint={pickText(
          language,
          '从左侧设备列表中选择设备，开始聊天或传输文件。',
          'Choose a device from the list to start chatting or transferring files.',
        )}
      />
    </div>
  );
}

export function SkeletonBubbles() {
  return (
    <>
      <div className="message-skeleton h-20 w-64 max-w-[72%] self-start rounded-2xl bg-slate-200" />
      <div className="message-skeleton h-16 w-56 max-w-[66%] self-end rounded-2xl bg-blue-100" />
      <div className="message-skeleton h-24 w-72 max-w-[76%] self-start rounded-2xl bg-slate-200" />
    </>
  );
}

export function HistoryLoadingSkeleton() {
  return (
    <div className="message-history-loading mx-auto flex h-full max-w-3xl flex-col justify-end gap-4 p-6" aria-hidden="true">
      <SkeletonBubbles />
    </div>
  );
}
