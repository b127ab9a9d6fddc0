// Header extension numbers of a sending connection, taken from the offer they answer.
// The device learns the browser's numbers once, from a probe that lists audio before video.
// Chromium numbers a real connection's extensions in the order its first offer lists them, so
// a member who sends video before audio (one without a microphone) gets other numbers, and
// Chromium refuses an answer that renumbers them ("RTP extension ID reassignment"). Each
// answer, and the parameters the server is given for the producer, use the offer's numbers.
import type { Device } from 'mediasoup-client';

interface Ext {
  uri: string;
  id: number;
}
interface Params {
  headerExtensions?: Ext[];
}
interface SendSection {
  offerMediaObject?: { ext?: { uri: string; value: number }[] };
  offerRtpParameters?: Params;
  answerRtpParameters?: Params;
}
interface Handler {
  run(options: unknown): void;
  _remoteSdp?: { send(section: SendSection): void };
}

// Gives the answer and the producer's parameters the offer's number for each extension and
// drops those the offer does not have.
export function renumberSendSection(section: SendSection): void {
  const ids = new Map((section.offerMediaObject?.ext ?? []).map((e) => [e.uri, e.value]));
  for (const p of [section.offerRtpParameters, section.answerRtpParameters]) {
    if (!p?.headerExtensions) continue;
    p.headerExtensions = p.headerExtensions.filter((e) => ids.has(e.uri)).map((e) => ({ ...e, id: ids.get(e.uri)! }));
  }
}

// Makes every transport the device creates from now on answer with the offer's numbers.
export function useOfferExtensionIds(device: Device): void {
  const d = device as unknown as { _handlerFactory?: () => Handler };
  const make = d._handlerFactory;
  if (!make) return;
  d._handlerFactory = () => {
    const h = make();
    const run = h.run.bind(h);
    h.run = (options) => {
      run(options);
      const sdp = h._remoteSdp;
      if (!sdp) return;
      const send = sdp.send.bind(sdp);
      sdp.send = (section) => {
        renumberSendSection(section);
        send(section);
      };
    };
    return h;
  };
}
