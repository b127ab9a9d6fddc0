// The call's notices (recording started or ready, the whiteboard opened) as toasts over the
// stage, each with its link and a way to dismiss it.
import { useEffect } from 'preact/hooks';
import type { CallNotice } from './state';

// How long a passing notice stays over the stage.
const NOTICE_MS = 6000;

// A notice over the top of the stage, so that it never pushes the tiles down; it goes by
// itself unless it is a lasting one.
export function CallToast({ notice, onDismiss }: { notice: CallNotice; onDismiss: () => void }) {
  useEffect(() => {
    if (notice.lasting) return;
    const t = window.setTimeout(onDismiss, NOTICE_MS);
    return () => window.clearTimeout(t);
  }, [notice.key]);
  return (
    <div class="notice notice--info call__notice call__toast" role="status" data-testid="call-notice">
      <span>{notice.text}</span>
      {notice.link && (
        <a href={notice.link.href} target="_blank" rel="noopener">
          {notice.link.label}
        </a>
      )}
      <button type="button" class="icon-button" aria-label="Dismiss" onClick={onDismiss}>
        ×
      </button>
    </div>
  );
}
