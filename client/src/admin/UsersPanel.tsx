// The account list: search by name or e-mail prefix, pages of PAGE rows (one more is asked
// for to know whether a next page exists), create, edit and remove.
import { useEffect, useRef, useState } from 'preact/hooks';
import { SignedOut } from '../lib/http';
import { formatTime, plural } from '../lib/text';
import { permList } from '../lib/user';
import { Dialog } from '../ui/Dialog';
import { Notice, type Tone } from '../ui/Notice';
import { listUsers, refusalText, removeUser, type AdminUser } from './api';
import { UserDialog } from './UserDialog';

const PAGE = 20;

export function UsersPanel({ selfName }: { selfName: string | null }) {
  const [query, setQuery] = useState('');
  const [applied, setApplied] = useState('');
  const [page, setPage] = useState(0);
  const [rows, setRows] = useState<AdminUser[]>([]);
  const [more, setMore] = useState(false);
  const [total, setTotal] = useState<number | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [editing, setEditing] = useState<AdminUser | null | undefined>(undefined);
  const [removing, setRemoving] = useState<AdminUser | null>(null);
  const [removeError, setRemoveError] = useState<string | null>(null);
  const [message, setMessage] = useState<{ tone: Tone; text: string } | null>(null);
  const [reload, setReload] = useState(0);
  const searchRef = useRef<HTMLInputElement>(null);

  // Searching waits for a short pause in typing.
  useEffect(() => {
    const t = window.setTimeout(() => {
      if (query.trim() !== applied) {
        setApplied(query.trim());
        setPage(0);
      }
    }, 250);
    return () => window.clearTimeout(t);
  }, [query]);

  useEffect(() => {
    const ctl = new AbortController();
    setLoading(true);
    listUsers(page * PAGE, PAGE + 1, applied, ctl.signal)
      .then((p) => {
        setRows(p.users.slice(0, PAGE));
        setMore(p.users.length > PAGE);
        setTotal(p.totalNumber);
        setLoadError(null);
        setLoading(false);
      })
      .catch((e) => {
        if (ctl.signal.aborted || e instanceof SignedOut) return;
        setLoadError(refusalText(e));
        setLoading(false);
      });
    return () => ctl.abort();
  }, [applied, page, reload]);

  const saved = (u: AdminUser, created: boolean) => {
    setEditing(undefined);
    setMessage({ tone: 'success', text: created ? `User ${u.name} created.` : `Changes to ${u.name} saved.` });
    if (created) {
      setPage(0);
    }
    setReload(reload + 1);
  };

  const confirmRemove = async () => {
    if (!removing) return;
    try {
      await removeUser(removing.uuid);
      setMessage({ tone: 'success', text: `User ${removing.name} removed.` });
      setRemoving(null);
      if (rows.length === 1 && page > 0) setPage(page - 1);
      setReload(reload + 1);
    } catch (e) {
      setRemoveError(refusalText(e));
    }
  };

  const from = page * PAGE;
  return (
    <section class="panel users" aria-labelledby="users-title">
      <div class="panel__head">
        <div>
          <h2 id="users-title">Users</h2>
          <p class="muted" aria-live="polite">
            {total === null ? '\u00a0' : plural(total, 'account', 'accounts')}
          </p>
        </div>
        <button type="button" class="button button--primary" onClick={() => setEditing(null)}>
          New user
        </button>
      </div>
      <div class="search" role="search">
        <label for="user-search" class="sr-only">
          Search users
        </label>
        <input
          id="user-search"
          ref={searchRef}
          type="search"
          placeholder="Search by name or e-mail"
          value={query}
          maxLength={100}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
      </div>
      {message && <Notice tone={message.tone}>{message.text}</Notice>}
      {loadError && <Notice tone="error">{loadError}</Notice>}
      <div class="table-wrap" aria-busy={loading}>
        <table class="table" data-testid="user-table">
          <caption class="sr-only">Accounts, newest first</caption>
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col" class="hide-narrow">
                E-mail
              </th>
              <th scope="col">Permissions</th>
              <th scope="col" class="hide-narrow">
                Changed
              </th>
              <th scope="col">
                <span class="sr-only">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {rows.map((u) => (
              <tr key={u.uuid}>
                <th scope="row" class="table__name">
                  <div class="table__who">
                    <span class="user__avatar" aria-hidden="true">
                      <img src={`/monster/${encodeURIComponent(u.name)}`} alt="" />
                    </span>
                    <span>
                      {u.name}
                      {u.notes && <span class="table__notes">{u.notes}</span>}
                    </span>
                  </div>
                </th>
                <td class="hide-narrow">{u.email}</td>
                <td>
                  {permList(u.perms).map((p) => (
                    <span class={`tag tag--${p === 'admin' ? 'admin' : 'plain'}`} key={p}>
                      {p}
                    </span>
                  ))}
                </td>
                <td class="hide-narrow muted table__when">{formatTime(u.ctime)}</td>
                <td class="table__actions">
                  <button type="button" class="button button--small" onClick={() => setEditing(u)} aria-label={`Edit ${u.name}`}>
                    Edit
                  </button>
                  <button
                    type="button"
                    class="button button--small button--danger"
                    disabled={u.name === selfName}
                    title={u.name === selfName ? 'You cannot remove your own account here' : undefined}
                    onClick={() => {
                      setRemoveError(null);
                      setRemoving(u);
                    }}
                    aria-label={`Remove ${u.name}`}
                  >
                    Remove
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        {!loading && !loadError && rows.length === 0 && <p class="empty-row">{applied ? `No user matches “${applied}”.` : 'No users yet.'}</p>}
      </div>
      <nav class="pager" aria-label="Pages">
        <button type="button" class="button button--small" disabled={page === 0 || loading} onClick={() => setPage(page - 1)}>
          Previous
        </button>
        <span class="muted">{rows.length ? `${from + 1}–${from + rows.length}` : ''}</span>
        <button type="button" class="button button--small" disabled={!more || loading} onClick={() => setPage(page + 1)}>
          Next
        </button>
      </nav>
      {editing !== undefined && <UserDialog user={editing} onClose={() => setEditing(undefined)} onSaved={saved} />}
      <Dialog title="Remove user" open={!!removing} onClose={() => setRemoving(null)}>
        <div class="form">
          <p>
            Remove <strong>{removing?.name}</strong>? The account can no longer sign in and its sessions end now.
          </p>
          {removeError && <Notice tone="error">{removeError}</Notice>}
          <div class="form__actions">
            <button type="button" class="button" onClick={() => setRemoving(null)}>
              Cancel
            </button>
            <button type="button" class="button button--danger" onClick={confirmRemove}>
              Remove
            </button>
          </div>
        </div>
      </Dialog>
    </section>
  );
}
