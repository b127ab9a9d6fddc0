// The update of the server's executable: the build's HTTPS address and SHA-256 digest start
// its download; the panel follows it (polling while it runs) and tells the result. A verified
// build replaces the executable when the server next stops.
import { useEffect, useState } from 'preact/hooks';
import { HttpError, SignedOut } from '../lib/http';
import { Field } from '../ui/Field';
import { Notice } from '../ui/Notice';
import { loadUpdate, startUpdate, type UpdateStatus } from './api';

function progress(s: UpdateStatus): string {
  const kb = (n: number) => `${Math.round(n / 1024).toLocaleString()} KiB`;
  return s.total > 0 ? `${kb(s.received)} of ${kb(s.total)}` : kb(s.received);
}

function outcome(s: UpdateStatus): string {
  switch (s.state) {
    case 'downloading':
      return `Downloading ${s.url}: ${progress(s)}…`;
    case 'verified':
      return `Verified ${s.url}: it replaces this server's executable at the next stop (a backup is kept).`;
    case 'failed':
      return `Not applied: ${s.error}`;
  }
  return 'No update started since the server started.';
}

export function UpdatePanel() {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [url, setUrl] = useState('');
  const [sha, setSha] = useState('');
  const [error, setError] = useState('');

  const downloading = status?.state === 'downloading';
  useEffect(() => {
    const ctl = new AbortController();
    const read = () =>
      loadUpdate(ctl.signal).then(setStatus, (e) => {
        if (!(e instanceof SignedOut) && !ctl.signal.aborted) setError('The update status could not be loaded.');
      });
    void read();
    const timer = downloading ? window.setInterval(read, 1000) : 0;
    return () => {
      ctl.abort();
      if (timer) window.clearInterval(timer);
    };
  }, [downloading]);

  const submit = async (ev: Event) => {
    ev.preventDefault();
    setError('');
    try {
      setStatus(await startUpdate(url.trim(), sha.trim()));
    } catch (e) {
      if (!(e instanceof SignedOut)) setError(e instanceof HttpError ? e.message : 'The server cannot be reached.');
    }
  };

  return (
    <section class="panel" aria-labelledby="update-title">
      <div class="panel__head">
        <h2 id="update-title">Update</h2>
      </div>
      {status && !status.enabled ? (
        <p class="muted">{status.reason ?? "Updates are off: set [main] update_public_key in the server's configuration."}</p>
      ) : (
        <form class="form" onSubmit={submit} data-testid="update-form">
          <Field label="Build URL (https)" name="update-url" type="url" value={url} required onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
          <Field label="SHA-256 of the build" name="update-sha256" value={sha} required hint="64 hexadecimal digits; the signature is read from the URL + .sig." onInput={(e) => setSha((e.target as HTMLInputElement).value)} />
          <div class="form__actions">
            <button type="submit" class="button button--primary" disabled={downloading}>
              Download and verify
            </button>
          </div>
        </form>
      )}
      {status?.enabled && (
        <p role="status" data-testid="update-status">
          {outcome(status)}
        </p>
      )}
      {error && <Notice tone="error">{error}</Notice>}
    </section>
  );
}
