import { Component, type ReactNode } from 'react';
import { AlertTriangle } from 'lucide-react';
import { LanguageContext } from '../context';
import { pickText } from '../lib/language';

// A render error in the pane stays in the pane: the sidebar keeps working and another
// selection draws a fresh pane.
export class PaneBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  static contextType = LanguageContext;
  declare context: React.ContextType<typeof LanguageContext>;
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    console.error('Failed to draw the pane:', error);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div role="alert" className="flex h-full flex-col items-center justify-center gap-2 text-slate-500">
        <AlertTriangle className="h-6 w-6 text-amber-600" aria-hidden="true" />
        <p>{pickText(this.context, '此面板无法显示，请重新选择。', 'This panel could not be shown. Select it again.')}</p>
      </div>
    );
  }
}
