// Windows path texts as the user sees them. Paths in plans and records keep their Windows form
// (mods are made for Windows games), so they are shown without the verbatim prefix where that is
// safe, and joined and split with the separator of their kind.

const VERBATIM = "\\\\?\\";
const DEVICE = "\\\\.\\";
const FORBIDDEN = /[/<>:"|?*\p{Cc}]/u;
const RESERVED = /^(CON|PRN|AUX|NUL|CONIN\$|CONOUT\$|CLOCK\$|COM[1-9¹²³]|LPT[1-9¹²³])$/;
const DRIVE = /^[A-Za-z]:\\/;

function validComponent(name: string): boolean {
  if (name === "" || FORBIDDEN.test(name) || name.endsWith(".") || name.endsWith(" ")) return false;
  const stem = name.split(".")[0].replace(/ +$/, "").toUpperCase();
  return !RESERVED.test(stem);
}

// The components after a drive or a share, one trailing backslash allowed.
function validTail(tail: string): boolean {
  const text = tail.endsWith("\\") ? tail.slice(0, -1) : tail;
  return text.split("\\").every(validComponent);
}

export function displayPath(path: string): string {
  if (!path.startsWith(VERBATIM)) return path;
  const rest = path.slice(VERBATIM.length);
  if (rest.slice(0, 4).toUpperCase() === "UNC\\") {
    // A server, a share and a valid tail: the whole "server\share\..." part obeys the name rules.
    const unc = rest.slice(4);
    const [server, share] = unc.split("\\");
    if (!server || !share || !validTail(unc)) return path;
    return `\\\\${unc}`;
  }
  if (DRIVE.test(rest)) {
    const tail = rest.slice(3);
    return tail === "" || validTail(tail) ? rest : path;
  }
  return path;
}

export function normalizeWindowsPath(path: string): string {
  const shown = displayPath(path);
  const drive = /^([A-Za-z]):[\\/](.*)$/.exec(shown);
  if (drive) {
    let rest = drive[2].replaceAll("/", "\\");
    if (rest.endsWith("\\")) rest = rest.slice(0, -1);
    if (rest !== "" && !validTail(rest)) return shown;
    return `${drive[1].toUpperCase()}:\\${rest}`;
  }
  const share = /^\\\\([^\\]+)\\([^\\]+)(\\.*)?$/.exec(shown);
  if (share && !shown.startsWith(VERBATIM) && !shown.startsWith(DEVICE)) {
    const tail = share[3] ? share[3].slice(1) : "";
    if (tail !== "" && !validTail(tail)) return shown;
    return shown.endsWith("\\") ? shown.slice(0, -1) : shown;
  }
  return shown;
}

function usesBackslash(path: string): boolean {
  return /^[A-Za-z]:/.test(path) || path.startsWith("\\\\");
}

export function baseName(path: string): string {
  if (!usesBackslash(path)) return path.split("/").pop() ?? path;
  const verbatimOrDevice = path.startsWith(VERBATIM) || path.startsWith(DEVICE);
  return path.split(verbatimOrDevice ? /\\/ : /[\\/]/).pop() ?? path;
}

export function joinPath(folder: string, name: string): string {
  if (!usesBackslash(folder)) return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
  const verbatimOrDevice = folder.startsWith(VERBATIM) || folder.startsWith(DEVICE);
  if (folder.endsWith("\\") || (!verbatimOrDevice && folder.endsWith("/"))) return folder + name;
  return `${folder}\\${name}`;
}
