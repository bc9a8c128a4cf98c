// The maker's texts and links shown by the sidebar and the About page.
export const SITE_URL = 'https://fenndb.example';
export const SITE_DOMAIN = 'fenndb.example';
export const DOCS_URL = 'https://fenndb.example/docs';
export const MAKER_NAME = 'The FennDB project';
export const CONTACT_TEXT = 'Questions and reports: see the FennDB web site.';
export const CREDIT_VARIANTS = [
  'Built by the FennDB developers',
  'Storage engine, sync and interface: FennDB',
  'Made with care for your files',
];
