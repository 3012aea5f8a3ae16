import { Component, type ErrorInfo, type ReactNode } from 'react';
import { Icon } from '../shared/Icon';

interface State {
  crashed: boolean;
  error: unknown;
}

function messageOf(error: unknown): string {
  if (error instanceof Error && error.message !== '') return error.message;
  return String(error);
}

/**
 * The crash screen: a failure while rendering any part of the console replaces
 * the page with a card offering to render again or to reload. Failures in event
 * handlers and requests never get here; views report those themselves.
 */
export class ConsoleErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { crashed: false, error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { crashed: true, error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('Console crashed:', error, info.componentStack);
  }

  render() {
    if (!this.state.crashed) return this.props.children;
    return (
      <div className="flex min-h-screen items-center justify-center bg-surface p-6">
        <div role="alert" className="w-full max-w-xl rounded-lg border border-error/30 bg-surface-container-low p-8 shadow-elevated">
          <div className="flex items-center gap-3 text-error">
            <Icon name="error" size={32} />
            <h1 className="text-2xl font-semibold">Console crashed</h1>
          </div>
          <p className="mt-4 text-on-surface-variant">
            An unexpected error broke the page. The platform is still running; only the UI is affected.
          </p>
          <pre className="mt-4 overflow-x-auto whitespace-pre-wrap rounded bg-surface-container-lowest p-4 font-mono text-sm text-error">
            {messageOf(this.state.error)}
          </pre>
          <div className="mt-6 flex gap-3">
            <button
              type="button"
              className="rounded bg-primary px-4 py-2 text-label-caps uppercase text-on-primary hover:bg-primary-container"
              onClick={() => this.setState({ crashed: false, error: null })}
            >
              Try again
            </button>
            <button
              type="button"
              className="rounded border border-outline-variant px-4 py-2 text-label-caps uppercase text-on-surface hover:border-primary-fixed"
              onClick={() => window.location.reload()}
            >
              Reload page
            </button>
          </div>
        </div>
      </div>
    );
  }
}
