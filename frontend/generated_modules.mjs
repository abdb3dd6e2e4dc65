// The modules of src/ that the build makes rather than the source tree holds: their paths and the
// function that writes each one's source.
import { LICENCE_NOTICE_SOURCE, licenceNoticeModule } from './licences/licence_notice.mjs';
import { PAGE_SETTINGS_SOURCE, pageSettingsModule } from './page_settings.mjs';

export const GENERATED_MODULES = new Map([
  [PAGE_SETTINGS_SOURCE, () => pageSettingsModule()],
  [LICENCE_NOTICE_SOURCE, () => licenceNoticeModule()],
]);
