// What the other areas use of the trash: the key of its list, refreshed by what moves files there.
export { TRASH_KEY } from "./trash";
