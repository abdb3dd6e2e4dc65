// Deployment values the page shows or opens: placeholders under the reserved .example domain,
// the same hosts as the desktop's native settings. Replace them here and there together.
export const SITE_HOST = 'www.quillmox.example';
export const SITE_URL = `https://${SITE_HOST}`;
export const PUBLIC_RELAY_URL = 'wss://relay.quillmox.example';
export const REPOSITORY_URL = 'https://code.quillmox.example/quillmox/quillmox';
