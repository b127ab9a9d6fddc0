// The call's control bar: microphone, camera, screen, devices, the side panel's tabs, the
// whiteboard, recording (for the owner) and leaving. A device or request that fails is
// told through the page's problem line.
import { describeError, type Call } from './call';
import { loadChoice, mediaProblem, openTrack, screenProblem } from './media';
import type { CallState } from './state';

export type SideTab = 'chat' | 'people' | null;

export interface ControlsProps {
  call: Call;
  s: CallState;
  tab: SideTab;
  setTab: (t: SideTab) => void;
  settings: boolean;
  setSettings: (on: boolean) => void;
  setProblem: (p: string | null) => void;
}

export function Controls({ call, s, tab, setTab, settings, setSettings, setProblem }: ControlsProps) {
  const act = (fn: () => Promise<unknown>, fail: string) => () =>
    void fn().then(
      () => setProblem(null),
      (e) => setProblem(describeError(e, fail)),
    );

  const toggleMic = async () => {
    if (s.mic) return call.setMic(!s.micOn);
    try {
      await call.replaceTrack('mic', await openTrack('audio', loadChoice().mic));
      await call.setMic(true);
    } catch (e) {
      setProblem(mediaProblem(e, 'microphone'));
    }
  };
  const toggleCam = async () => {
    if (s.cam) return call.setCam(!s.camOn);
    try {
      await call.replaceTrack('cam', await openTrack('video', loadChoice().cam));
      await call.setCam(true);
    } catch (e) {
      setProblem(mediaProblem(e, 'camera'));
    }
  };
  const toggleScreen = async () => {
    if (s.screen) return call.stopScreen();
    try {
      const st = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: false });
      await call.startScreen(st.getVideoTracks()[0]);
    } catch (e) {
      const p = screenProblem(e);
      if (p) setProblem(p);
    }
  };
  const whiteboard = () => {
    const href = call.openWhiteboard();
    if (href) window.open(href, '_blank', 'noopener');
  };

  return (
    <div class="controls" role="toolbar" aria-label="Call controls">
      {s.canSend && (
        <>
          <button type="button" class={`control${s.micOn ? '' : ' control--off'}`} aria-pressed={!s.micOn} onClick={() => void toggleMic()}>
            {s.micOn ? 'Mute' : 'Unmute'}
          </button>
          <button type="button" class={`control${s.camOn ? '' : ' control--off'}`} aria-pressed={!s.camOn} onClick={() => void toggleCam()}>
            {s.camOn ? 'Stop video' : 'Start video'}
          </button>
          {'getDisplayMedia' in (navigator.mediaDevices ?? {}) && (
            <button type="button" class={`control${s.screen ? ' control--active' : ''}`} aria-pressed={!!s.screen} onClick={() => void toggleScreen()}>
              {s.screen ? 'Stop sharing' : 'Share screen'}
            </button>
          )}
          <button type="button" class="control" aria-expanded={settings} onClick={() => setSettings(!settings)}>
            Devices
          </button>
        </>
      )}
      <button type="button" class={`control${tab === 'chat' ? ' control--active' : ''}`} aria-pressed={tab === 'chat'} onClick={() => setTab(tab === 'chat' ? null : 'chat')}>
        Chat{s.unread > 0 && tab !== 'chat' ? ` (${s.unread})` : ''}
      </button>
      <button type="button" class={`control${tab === 'people' ? ' control--active' : ''}`} aria-pressed={tab === 'people'} onClick={() => setTab(tab === 'people' ? null : 'people')}>
        People
      </button>
      <button type="button" class="control" onClick={whiteboard}>
        Open whiteboard
      </button>
      {s.room?.owner && (
        <button type="button" class={`control${s.room.recording ? ' control--rec' : ''}`} onClick={act(() => call.toggleRecording(), 'Recording could not be started or stopped.')}>
          {s.room.recording ? 'Stop recording' : 'Start recording'}
        </button>
      )}
      <button type="button" class="control control--leave" onClick={() => void call.leave()}>
        Leave
      </button>
    </div>
  );
}
