// Create or edit an account. The limits are the server's (bytes, not characters), checked
// here first so that the administrator sees which field is wrong; the server's own refusal
// (its error header) is shown as it comes.
import { useState } from 'preact/hooks';
import { Dialog } from '../ui/Dialog';
import { Field } from '../ui/Field';
import { Notice } from '../ui/Notice';
import { permList } from '../lib/user';
import { utf8Length } from '../lib/text';
import { refusalText, saveUser, type AdminUser } from './api';

const KNOWN = ['user', 'admin'];

type Errors = Partial<Record<'name' | 'email' | 'password' | 'notes' | 'perms', string>>;

export function UserDialog({ user, onClose, onSaved }: { user: AdminUser | null; onClose: () => void; onSaved: (u: AdminUser, created: boolean) => void }) {
  const editing = !!user?.uuid;
  const initialPerms = permList(user?.perms ?? (editing ? '' : 'user'));
  const [name, setName] = useState(user?.name ?? '');
  const [email, setEmail] = useState(user?.email ?? '');
  const [password, setPassword] = useState('');
  const [notes, setNotes] = useState(user?.notes ?? '');
  const [perms, setPerms] = useState<string[]>(initialPerms.filter((p) => KNOWN.includes(p)));
  const [otherPerms, setOtherPerms] = useState(initialPerms.filter((p) => !KNOWN.includes(p)).join(', '));
  const [errors, setErrors] = useState<Errors>({});
  const [refusal, setRefusal] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const allPerms = () => [...perms, ...permList(otherPerms)].join(',');

  const validate = (): Errors => {
    const e: Errors = {};
    const n = utf8Length(name.trim());
    if (n < 2 || n > 64) e.name = 'A name has 2 to 64 bytes.';
    if (utf8Length(email) > 255) e.email = 'At most 255 bytes.';
    if (!editing && !password) e.password = 'A new account needs a password.';
    else if (utf8Length(password) > 255) e.password = 'At most 255 bytes.';
    if (utf8Length(notes) > 1024) e.notes = 'At most 1024 bytes.';
    if (utf8Length(allPerms()) > 255) e.perms = 'At most 255 bytes of permissions.';
    return e;
  };

  const submit = async (ev: Event) => {
    ev.preventDefault();
    const e = validate();
    setErrors(e);
    setRefusal(null);
    if (Object.keys(e).length) {
      // Once the errors are drawn, the first wrong field gets the focus.
      const form = ev.currentTarget as HTMLFormElement;
      window.setTimeout(() => form.querySelector<HTMLElement>('[aria-invalid="true"]')?.focus(), 0);
      return;
    }
    setBusy(true);
    try {
      const saved = await saveUser({ uuid: user?.uuid, name: name.trim(), email: email.trim(), password, perms: allPerms(), notes });
      onSaved(saved, !editing);
    } catch (err) {
      setRefusal(refusalText(err));
    } finally {
      setBusy(false);
    }
  };

  const toggle = (p: string) => setPerms(perms.includes(p) ? perms.filter((x) => x !== p) : [...perms, p]);

  return (
    <Dialog title={editing ? `Edit ${user?.name}` : 'New user'} open onClose={onClose}>
      <form class="form" onSubmit={submit} noValidate data-testid="user-form">
        {refusal && <Notice tone="error">{refusal}</Notice>}
        <Field label="Name" name="name" value={name} error={errors.name} autocomplete="off" required onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <Field label="E-mail" name="email" type="email" value={email} error={errors.email} autocomplete="off" onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
        <Field
          label="Password"
          name="password"
          type="password"
          value={password}
          error={errors.password}
          autocomplete="new-password"
          hint={editing ? 'Leave empty to keep the current password.' : undefined}
          required={!editing}
          onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
        />
        <fieldset class="perms">
          <legend>Permissions</legend>
          {KNOWN.map((p) => (
            <label class="check" key={p}>
              <input type="checkbox" name={`perm-${p}`} checked={perms.includes(p)} onChange={() => toggle(p)} />
              <span>{p === 'user' ? 'User: may create and join rooms' : 'Administrator: may use this console'}</span>
            </label>
          ))}
          <Field label="Other permissions" name="other-perms" value={otherPerms} error={errors.perms} hint="Comma-separated." onInput={(e) => setOtherPerms((e.target as HTMLInputElement).value)} />
        </fieldset>
        <Field label="Notes" name="notes" multiline value={notes} error={errors.notes} rows={3} onInput={(e) => setNotes((e.target as HTMLInputElement).value)} />
        <div class="form__actions">
          <button type="button" class="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="button button--primary" disabled={busy}>
            {busy ? 'Saving…' : editing ? 'Save changes' : 'Create user'}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
