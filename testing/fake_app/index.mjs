// The fake phone app as a library: node:test files import it from here.
export { FakeApp } from './fake_app.mjs';
export {
  AppChannel,
  TRIAL_ORDER,
  kindOf,
  decodeMsgpack,
  framePayload,
  unframePayload,
} from './channel.mjs';
export { readLabels, defaultLabelHeader } from './labels.mjs';
export * as messages from './messages.mjs';
export {
  OscLinkScanner,
  parseLink,
  readLinkFile,
  linkFilePath,
  roomUrl,
  newAppIdentity,
  admissionProof,
  tokenProof,
  deriveKeys,
  buildJoin,
  checkCliAnnouncement,
  base64urlDecode,
  base64urlEncode,
} from './pairing.mjs';
export { Screen, rowText } from './screen.mjs';
export { RoomTakeovers, appendCommand, commandRuns, exactlyOnceProblem } from './two_phones.mjs';
