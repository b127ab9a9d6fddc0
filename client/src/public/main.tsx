// The sign-in page. The server's shell loads this script and nothing else; it renders the
// user form ("__username__", "__password__") and, for a room link, the room's status with
// the guest entry ("__ref__"). Both forms post to /login.html like a plain form would, but
// through fetch, so a failure or the rate limit is shown in place and the typed name stays;
// the server's own marker (data-status 'failed', after a plain post) is honoured as well.
import { render } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { signInErrorText } from '../lib/http';
import { BAD_LINK_TEXT, badRoomRef, fetchRoomStatus, roomPath, roomRefFromLocation, type RoomStatus } from '../lib/roomref';
import { forgetName, rememberName } from '../lib/user';
import { Field } from '../ui/Field';
import { Brand } from '../ui/Logo';
import { Notice } from '../ui/Notice';

const FAILED_TEXT = 'Wrong user name or password.';

type Outcome = { kind: 'ok' } | { kind: 'failed' } | { kind: 'limited'; retryAfter: number | null } | { kind: 'error'; text: string };

// Posts the form as the browser would and reads where the server sent us.
async function postLogin(fields: Record<string, string>): Promise<Outcome> {
  let res: Response;
  try {
    res = await fetch('/login.html', {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields).toString(),
    });
  } catch {
    return { kind: 'error', text: 'The server cannot be reached. Check your connection and try again.' };
  }
  if (res.status === 429) {
    const s = Number(res.headers.get('retry-after'));
    return { kind: 'limited', retryAfter: Number.isFinite(s) && s > 0 ? s : null };
  }
  if (!res.ok) return { kind: 'error', text: signInErrorText(res.status) };
  const landed = new URL(res.url).pathname;
  if (res.redirected && landed !== '/login.html') return { kind: 'ok' };
  const page = await res.text();
  if (/data-status=['"]failed['"]/.test(page)) return { kind: 'failed' };
  return { kind: 'failed' };
}

function limitText(retryAfter: number | null): string {
  if (!retryAfter) return 'Too many sign-in attempts. Please wait a few minutes and try again.';
  const min = Math.max(1, Math.ceil(retryAfter / 60));
  return `Too many sign-in attempts. Please wait ${min} minute${min === 1 ? '' : 's'} and try again.`;
}

function RoomInvite({ refId, status, error, onJoined }: { refId: string; status: RoomStatus | null; error: boolean; onJoined: () => void }) {
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const join = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setMessage(null);
    const out = await postLogin({ __ref__: refId });
    setBusy(false);
    if (out.kind === 'ok') return onJoined();
    if (out.kind === 'limited') return setMessage(limitText(out.retryAfter));
    if (out.kind === 'error') return setMessage(out.text);
    setMessage('This room is not open for guests right now. Ask its owner to start it, then try again.');
  };
  const loading = !status && !error;
  return (
    <section class="invite" aria-labelledby="invite-title" aria-busy={loading}>
      <p class="invite__kicker">You are invited to</p>
      <h2 id="invite-title" class="invite__title" data-testid="room-name">
        {/* A visitor without a session is not told the name: "A room", not "unnamed". */}
        {loading ? 'Looking up the room…' : status?.name || (status?.name === '' ? 'An unnamed room' : 'A room')}
      </h2>
      {!loading && (
        <p class={`invite__state invite__state--${status?.active ? 'open' : 'closed'}`} data-testid="room-state">
          <span class="badge__dot" aria-hidden="true" />
          {error ? 'The room status is not available.' : status?.active ? 'The room is open.' : 'The room is not open yet.'}
        </p>
      )}
      <form method="post" action={`/login.html${roomPath(refId).slice(1)}`} onSubmit={join} class="invite__form">
        <input type="hidden" name="__ref__" value={refId} />
        <button type="submit" class="button button--primary button--wide" disabled={busy || !status?.active} aria-disabled={busy || !status?.active}>
          {busy ? 'Joining…' : 'Join as guest'}
        </button>
      </form>
      {message && <Notice tone="error">{message}</Notice>}
    </section>
  );
}

function SignIn({ refId, initiallyFailed }: { refId: string | null; initiallyFailed: boolean }) {
  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [show, setShow] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(initiallyFailed ? FAILED_TEXT : null);
  const nameRef = useRef<HTMLInputElement>(null);
  const passRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    // After a failure the password is what to retype; otherwise start at the name.
    (initiallyFailed ? passRef : nameRef).current?.focus();
  }, []);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    if (!name.trim() || !password) {
      setError('Enter your user name and password.');
      (!name.trim() ? nameRef : passRef).current?.focus();
      return;
    }
    setBusy(true);
    setError(null);
    const out = await postLogin({ __username__: name, __password__: password });
    if (out.kind === 'ok') {
      rememberName(name);
      window.location.assign(roomPath(refId));
      return;
    }
    setBusy(false);
    if (out.kind === 'failed') {
      setError(FAILED_TEXT);
      setPassword('');
      passRef.current?.focus();
    } else if (out.kind === 'limited') {
      setError(limitText(out.retryAfter));
    } else {
      setError(out.text);
    }
  };

  return (
    <form class="signin" method="post" action={`/login.html${refId ? roomPath(refId).slice(1) : ''}`} onSubmit={submit} noValidate aria-labelledby="signin-title">
      <h2 id="signin-title" class="signin__title">
        {refId ? 'Or sign in with your account' : 'Sign in'}
      </h2>
      {error && (
        <Notice tone="error" id="signin-error">
          {error}
        </Notice>
      )}
      <Field
        label="User name"
        name="__username__"
        autocomplete="username"
        autocapitalize="none"
        spellcheck={false}
        value={name}
        inputRef={nameRef}
        onInput={(e) => setName((e.target as HTMLInputElement).value)}
        aria-errormessage={error ? 'signin-error' : undefined}
        required
      />
      <Field
        label="Password"
        name="__password__"
        type={show ? 'text' : 'password'}
        autocomplete="current-password"
        value={password}
        inputRef={passRef}
        error={null}
        onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
        aria-errormessage={error ? 'signin-error' : undefined}
        required
        trailing={
          <button type="button" class="field__toggle" aria-pressed={show} aria-label={show ? 'Hide password' : 'Show password'} onClick={() => setShow(!show)}>
            {show ? 'Hide' : 'Show'}
          </button>
        }
      />
      <button type="submit" class="button button--primary button--wide" disabled={busy}>
        {busy ? 'Signing in…' : 'Sign in'}
      </button>
    </form>
  );
}

function LoginPage() {
  const refId = roomRefFromLocation();
  const failed = document.documentElement.getAttribute('data-status') === 'failed';
  const [status, setStatus] = useState<RoomStatus | null>(null);
  const [statusError, setStatusError] = useState(false);

  useEffect(() => {
    if (!refId) return;
    const ctl = new AbortController();
    const load = () =>
      fetchRoomStatus(refId, ctl.signal)
        .then((s) => {
          setStatus(s);
          setStatusError(false);
        })
        .catch(() => !ctl.signal.aborted && setStatusError(true));
    void load();
    // A room that is not open yet may open while the guest waits.
    const t = window.setInterval(() => void load(), 15000);
    return () => {
      ctl.abort();
      window.clearInterval(t);
    };
  }, [refId]);

  return (
    <div class="auth">
      <main class="auth__card">
        <h1 class="auth__brand">
          <Brand />
        </h1>
        {badRoomRef() && (
          <Notice tone="error">
            <span data-testid="bad-link">{BAD_LINK_TEXT}</span>
          </Notice>
        )}
        {refId && <RoomInvite refId={refId} status={status} error={statusError} onJoined={() => window.location.assign(roomPath(refId))} />}
        {refId && <div class="divider" role="presentation" />}
        <SignIn refId={refId} initiallyFailed={failed} />
      </main>
      <p class="auth__foot">Video meetings on your own server.</p>
    </div>
  );
}

// Opening this page ended any user session on the server; the remembered name goes too.
forgetName();
document.title = 'Sign in · Velmo';
const root = document.createElement('div');
root.id = 'root';
document.body.appendChild(root);
render(<LoginPage />, root);
