// Addresses of the maker's site, settings of the console build (VITE_TARNO_RELEASE_SITE and
// VITE_TARNO_UPGRADE_GUIDE override them).

export const releaseSite: string =
  import.meta.env?.VITE_TARNO_RELEASE_SITE || 'https://releases.tarno.dev';

export const upgradeGuideURL: string =
  import.meta.env?.VITE_TARNO_UPGRADE_GUIDE || 'https://releases.tarno.dev/docs/upgrade';
