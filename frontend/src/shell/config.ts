// Fixed at build time.
export const APP_VERSION = "1.0.1";
export const SPONSOR_URL = "https://velmora.app/sponsor";
