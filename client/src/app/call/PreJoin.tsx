// Before a call: the name the others see, camera and microphone on or off, which devices,
// and a preview. Refusals are shown here, and the member can still join without them.
import { useEffect, useRef, useState } from 'preact/hooks';
import { initialOf } from '../../lib/text';
import { Field } from '../../ui/Field';
import { Notice } from '../../ui/Notice';
import { listDevices, loadChoice, openLocal, saveChoice, type DeviceChoice, type LocalMedia } from './media';
import { useTrack } from './Tile';

export interface PreJoinProps {
  title: string;
  subtitle?: string;
  defaultName: string;
  action: string;
  busy?: boolean;
  error?: string | null;
  onJoin: (name: string, media: LocalMedia) => void;
  onCancel: () => void;
}

const NAME_KEY = 'velmo.memberName';

function rememberedMemberName(): string {
  try {
    return localStorage.getItem(NAME_KEY) ?? '';
  } catch {
    return '';
  }
}

export function DeviceSelect({ label, devices, value, onChange }: { label: string; devices: MediaDeviceInfo[]; value: string | null; onChange: (id: string) => void }) {
  if (devices.length < 1) return null;
  return (
    <div class="field">
      <label>
        {label}
        <select class="select" value={value ?? devices[0].deviceId} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
          {devices.map((d, i) => (
            <option key={d.deviceId} value={d.deviceId}>
              {d.label || `${label} ${i + 1}`}
            </option>
          ))}
        </select>
      </label>
    </div>
  );
}

export function PreJoin({ title, subtitle, defaultName, action, busy, error, onJoin, onCancel }: PreJoinProps) {
  const [name, setName] = useState(() => rememberedMemberName() || defaultName);
  const [want, setWant] = useState({ mic: true, cam: true });
  const [choice, setChoice] = useState<DeviceChoice>(loadChoice);
  const [media, setMedia] = useState<LocalMedia>({ mic: null, cam: null, problem: null });
  const [devices, setDevices] = useState<{ mics: MediaDeviceInfo[]; cams: MediaDeviceInfo[] }>({ mics: [], cams: [] });
  const [opening, setOpening] = useState(true);
  const handed = useRef(false);
  const current = useRef(media);
  current.current = media;
  const nameRef = useRef<HTMLInputElement>(null);
  const preview = useTrack<HTMLVideoElement>(media.cam);

  useEffect(() => {
    let live = true;
    setOpening(true);
    openLocal(want, choice).then(async (m) => {
      if (!live) {
        m.mic?.stop();
        m.cam?.stop();
        return;
      }
      const old = current.current;
      old.mic?.stop();
      old.cam?.stop();
      setMedia(m);
      setOpening(false);
      setDevices(await listDevices());
    });
    return () => {
      live = false;
    };
  }, [want.mic, want.cam, choice.mic, choice.cam]);

  // Leaving without joining lets go of the devices.
  useEffect(
    () => () => {
      if (handed.current) return;
      current.current.mic?.stop();
      current.current.cam?.stop();
    },
    [],
  );

  useEffect(() => nameRef.current?.focus(), []);

  const pick = (next: Partial<DeviceChoice>) => {
    const c = { ...choice, ...next };
    saveChoice(c);
    setChoice(c);
  };

  const submit = (e: Event) => {
    e.preventDefault();
    const n = name.trim();
    if (!n || busy || opening) return;
    try {
      localStorage.setItem(NAME_KEY, n);
    } catch {
      // not remembered
    }
    handed.current = true;
    onJoin(n, media);
  };

  return (
    <section class="card prejoin" aria-labelledby="prejoin-title" data-testid="prejoin">
      <div class="prejoin__preview">
        <video ref={preview} autoPlay playsInline muted class="tile__video tile__video--mirror" hidden={!media.cam} aria-label="Camera preview" />
        {!media.cam && (
          <div class="prejoin__nocam" data-testid="tile-placeholder">
            {!opening && (
              <span class="tile__initial" aria-hidden="true">
                {initialOf(name)}
              </span>
            )}
            <span>{opening ? 'Starting your camera…' : 'Camera off'}</span>
          </div>
        )}
      </div>
      <form class="prejoin__form" onSubmit={submit}>
        <p class="card__kicker">{subtitle ?? 'Ready to join?'}</p>
        <h2 id="prejoin-title">{title}</h2>
        {media.problem && (
          <Notice tone="warning">
            <span data-testid="media-problem">{media.problem}</span> You can still join and see and hear the others.
          </Notice>
        )}
        {error && <Notice tone="error">{error}</Notice>}
        <Field label="Your name" value={name} maxLength={120} required inputRef={nameRef} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <div class="toggles" role="group" aria-label="Devices">
          <label class="switch">
            <input type="checkbox" checked={want.mic} onChange={(e) => setWant({ ...want, mic: (e.target as HTMLInputElement).checked })} />
            Microphone
          </label>
          <label class="switch">
            <input type="checkbox" checked={want.cam} onChange={(e) => setWant({ ...want, cam: (e.target as HTMLInputElement).checked })} />
            Camera
          </label>
        </div>
        {want.mic && <DeviceSelect label="Microphone" devices={devices.mics} value={choice.mic} onChange={(mic) => pick({ mic })} />}
        {want.cam && <DeviceSelect label="Camera" devices={devices.cams} value={choice.cam} onChange={(cam) => pick({ cam })} />}
        <div class="actions">
          <button type="submit" class="button button--primary" disabled={busy || opening || !name.trim()}>
            {busy ? 'Joining…' : action}
          </button>
          <button type="button" class="button button--ghost" onClick={onCancel}>
            Back
          </button>
        </div>
      </form>
    </section>
  );
}
