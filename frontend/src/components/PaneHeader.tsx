import { ChevronLeft } from 'lucide-react';
import { useLanguage } from '../context';
import { pickText } from '../lib/language';

// The 80-pixel header of the history and settings panes. `wrap` lets the subtitle take further
// lines instead of ending in an ellipsis (a phone is too narrow for it on one line).
export function PaneHeader(props: {
  icon: React.ReactNode;
  iconTone: string;
  title: string;
  subtitle: string;
  wrap?: boolean;
  onCollapse?: () => void;
  children?: React.ReactNode;
}) {
  const language = useLanguage();
  const collapse = pickText(language, '收起面板', 'Collapse panel');
  return (
    <header className={`flex flex-none items-center gap-3 border-b border-slate-200 bg-white px-5 ${props.wrap ? 'min-h-20 py-3' : 'h-20'}`}>
      {props.onCollapse && (
        <button type="button" onClick={props.onCollapse} aria-label={collapse} data-tip={collapse} className="flex h-9 w-9 items-center justify-center rounded-lg text-slate-600 hover:bg-slate-100">
          <ChevronLeft className="h-5 w-5" aria-hidden="true" />
        </button>
      )}
      <div className={`flex h-10 w-10 flex-none items-center justify-center rounded-xl ${props.iconTone}`}>{props.icon}</div>
      <div className="min-w-0 flex-1">
        <h2 className="text-base font-semibold text-slate-900">{props.title}</h2>
        <p className={`text-xs text-slate-500 ${props.wrap ? 'break-words' : 'truncate'}`}>{props.subtitle}</p>
      </div>
      {props.children}
    </header>
  );
}
