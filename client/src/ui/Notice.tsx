// A message box. Errors are announced at once (role "alert"), other notices politely.
import type { ComponentChildren } from 'preact';

export type Tone = 'error' | 'info' | 'success' | 'warning';

export function Notice({ tone = 'info', children, id }: { tone?: Tone; children: ComponentChildren; id?: string }) {
  return (
    <div id={id} class={`notice notice--${tone}`} role={tone === 'error' ? 'alert' : 'status'}>
      {children}
    </div>
  );
}
