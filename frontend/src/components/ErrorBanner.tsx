import { AlertCircle } from 'lucide-react';
import { useLanguage } from '../context';
import { pickText } from '../lib/language';

export function ErrorBanner({ text, onClose }: { text: string; onClose: () => void }) {
  const language = useLanguage();
  return (
    <div
      role="alert"
      className="error-banner animate-slide-in fixed right-4 top-4 z-50 flex max-w-sm items-start gap-3 rounded-xl border p-3 text-sm shadow-lg"
    >
      <AlertCircle className="mt-0.5 h-4 w-4 flex-none" aria-hidden="true" />
      <p className="min-w-0 flex-1 whitespace-pre-wrap break-words">{text}</p>
      <button type="button" onClick={onClose} className="error-banner-close flex-none rounded-md px-2 py-0.5 font-medium">
        {pickText(language, '关闭', 'Close')}
      </button>
    </div>
  );
}
