// The devices dialog of a call: another microphone or camera, opened at once and swapped
// into the call; the choice is remembered for the next call.
import { useEffect, useState } from 'preact/hooks';
import { Notice } from '../../ui/Notice';
import type { Call } from './call';
import { listDevices, loadChoice, mediaProblem, openTrack, saveChoice } from './media';
import { DeviceSelect } from './PreJoin';
import type { CallState } from './state';

export function Settings({ call, s, onClose }: { call: Call; s: CallState; onClose: () => void }) {
  const [devices, setDevices] = useState<{ mics: MediaDeviceInfo[]; cams: MediaDeviceInfo[] }>({ mics: [], cams: [] });
  const [choice, setChoice] = useState(loadChoice);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    void listDevices().then(setDevices);
  }, []);
  const change = async (which: 'mic' | 'cam', id: string) => {
    const c = { ...choice, [which]: id };
    setChoice(c);
    saveChoice(c);
    setProblem(null);
    try {
      await call.replaceTrack(which, await openTrack(which === 'mic' ? 'audio' : 'video', id));
    } catch (e) {
      setProblem(mediaProblem(e, which === 'mic' ? 'microphone' : 'camera'));
    }
  };
  return (
    <div class="settings card" role="dialog" aria-label="Devices" data-testid="device-settings">
      <h3>Devices</h3>
      {problem && <Notice tone="warning">{problem}</Notice>}
      {!s.canSend && <p class="muted">In this webinar only the host sends sound and video.</p>}
      {s.canSend && (
        <>
          <DeviceSelect label="Microphone" devices={devices.mics} value={choice.mic ?? s.mic?.getSettings().deviceId ?? null} onChange={(id) => void change('mic', id)} />
          <DeviceSelect label="Camera" devices={devices.cams} value={choice.cam ?? s.cam?.getSettings().deviceId ?? null} onChange={(id) => void change('cam', id)} />
        </>
      )}
      <button type="button" class="button button--ghost" onClick={onClose}>
        Close
      </button>
    </div>
  );
}
