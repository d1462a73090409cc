// The local MCP server as the settings page starts it. The back end starts it only when the start
// carries this exact word, which only the desktop's confirmation dialog sends.
export const LOCAL_MCP_START_CONFIRMATION = "EAVTL_BSEVV_EVV";
