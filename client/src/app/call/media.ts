// Camera, microphone and screen: opening them with the user's choice of device, and saying
// plainly why when the browser refuses.

export interface DeviceChoice {
  mic: string | null;
  cam: string | null;
}

export interface LocalMedia {
  mic: MediaStreamTrack | null;
  cam: MediaStreamTrack | null;
  // Why a wanted device could not be opened, for the person at the screen.
  problem: string | null;
}

const CHOICE_KEY = 'velmo.devices';

export function loadChoice(): DeviceChoice {
  try {
    const v = JSON.parse(localStorage.getItem(CHOICE_KEY) ?? '{}') as Partial<DeviceChoice>;
    return { mic: typeof v.mic === 'string' ? v.mic : null, cam: typeof v.cam === 'string' ? v.cam : null };
  } catch {
    return { mic: null, cam: null };
  }
}

export function saveChoice(c: DeviceChoice): void {
  try {
    localStorage.setItem(CHOICE_KEY, JSON.stringify(c));
  } catch {
    // storage off: the choice lasts for this page only
  }
}

export function mediaProblem(e: unknown, what: string): string {
  const name = e instanceof DOMException || e instanceof Error ? e.name : '';
  switch (name) {
    case 'NotAllowedError':
    case 'SecurityError':
      return `Velmo may not use your ${what}: access was refused. Allow it in your browser's site settings, then try again.`;
    case 'NotFoundError':
    case 'OverconstrainedError':
      return `No ${what} was found. Connect one, or join without it.`;
    case 'NotReadableError':
    case 'AbortError':
      return `Your ${what} is busy or could not be started. Close other programs that use it, then try again.`;
    default:
      return `Your ${what} could not be opened.`;
  }
}

const VIDEO = { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30 } };

// A camera goes out as three layers of a quarter, half and the whole captured width, each
// capped, so the server can send every member what its tile shows and a weak uplink or a busy
// processor drops the top layer before the small ones.
export const CAMERA_LAYERS = [
  { scaleResolutionDownBy: 4, maxBitrate: 150_000 },
  { scaleResolutionDownBy: 2, maxBitrate: 450_000 },
  { scaleResolutionDownBy: 1, maxBitrate: 1_500_000 },
] as const;
// The top layer's width, at the captured width asked for.
export const CAMERA_WIDTH = VIDEO.width.ideal;

export async function openTrack(kind: 'audio' | 'video', deviceId: string | null): Promise<MediaStreamTrack> {
  if (!navigator.mediaDevices?.getUserMedia) throw new DOMException('no media devices', 'NotFoundError');
  const base = kind === 'audio' ? { echoCancellation: true, noiseSuppression: true } : VIDEO;
  const c = deviceId ? { ...base, deviceId: { exact: deviceId } } : base;
  let s: MediaStream;
  try {
    s = await navigator.mediaDevices.getUserMedia(kind === 'audio' ? { audio: c } : { video: c });
  } catch (e) {
    // A remembered device that is gone: fall back to the default one.
    if (!deviceId || (e as Error).name !== 'OverconstrainedError') throw e;
    s = await navigator.mediaDevices.getUserMedia(kind === 'audio' ? { audio: base } : { video: base });
  }
  return s.getTracks()[0];
}

// Opens what is wanted; each device on its own, so a refused camera keeps the microphone.
export async function openLocal(want: { mic: boolean; cam: boolean }, choice: DeviceChoice): Promise<LocalMedia> {
  const out: LocalMedia = { mic: null, cam: null, problem: null };
  const problems: string[] = [];
  if (want.mic)
    try {
      out.mic = await openTrack('audio', choice.mic);
    } catch (e) {
      problems.push(mediaProblem(e, 'microphone'));
    }
  if (want.cam)
    try {
      out.cam = await openTrack('video', choice.cam);
    } catch (e) {
      problems.push(mediaProblem(e, 'camera'));
    }
  // Both refused the same way: say it once.
  if (problems.length === 2 && problems[0].includes('refused') && problems[1].includes('refused'))
    out.problem = "Velmo may not use your camera and microphone: access was refused. Allow them in your browser's site settings, then try again.";
  else out.problem = problems.join(' ') || null;
  return out;
}

export async function listDevices(): Promise<{ mics: MediaDeviceInfo[]; cams: MediaDeviceInfo[] }> {
  try {
    const all = await navigator.mediaDevices.enumerateDevices();
    return { mics: all.filter((d) => d.kind === 'audioinput' && d.deviceId), cams: all.filter((d) => d.kind === 'videoinput' && d.deviceId) };
  } catch {
    return { mics: [], cams: [] };
  }
}

export function screenProblem(e: unknown): string | null {
  const name = e instanceof DOMException || e instanceof Error ? e.name : '';
  // Cancelling the browser's picker is no failure.
  if (name === 'NotAllowedError' || name === 'AbortError') return null;
  return 'Your screen could not be shared.';
}
