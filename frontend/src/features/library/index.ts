// What the other areas use of the library: the game scan, its candidate list and the cloud adapter
// match, which the onboarding's scan step shows as the library's scan dialog does.
export { useCloudAdapterMatcher } from "./cloudMatch";
export { platformWord } from "./platform";
export { scanGames } from "./scan";
export { candidatesWithAdded, ScanCandidateList, ScanWarnings } from "./ScanCandidates";
