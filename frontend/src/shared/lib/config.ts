// Fixed at build time.
export const APP_VERSION = "1.0.1";
export const SPONSOR_URL = "https://velmora.app/sponsor";
// The model provider's page where a user without a model service gets a key.
export const MODEL_KEY_PAGE_URL = "https://fennrow.ai/keys";
// The Oruvo mod site's MCP endpoint: its key is sent as it is, and a connection without one is
// anonymous.
export const ORUVO_MCP_URL = "https://www.oruvo.com/mcp";
