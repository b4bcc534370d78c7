// Which inline code is a shell command (shown as a copy chip in chat mode), and which code-block
// languages are shells (the block copies as a command).

const BARE = new Set(["cls", "dir", "exit", "ls", "pwd", "ver", "whoami"]);

const WITH_ARGUMENTS = new Set([
  "apt", "apt-get", "bash", "cat", "cd", "chcp", "chmod", "cmd", "cp", "curl", "docker", "docker-compose",
  "echo", "env", "find", "git", "grep", "ip", "ipconfig", "journalctl", "kill", "kubectl", "less", "ls",
  "mkdir", "mv", "node", "npm", "npx", "pactl", "pgrep", "ping", "pip", "pnpm", "powershell", "ps", "pwsh",
  "python", "python3", "reg", "rg", "rm", "rsync", "sc", "sed", "sh", "ssh", "sudo", "systemctl", "tail",
  "tar", "taskkill", "tasklist", "type", "where", "which", "winget", "wsl", "yarn",
]);

const VERBS = [
  "add", "clear", "compare", "connect", "copy", "disable", "enable", "enter", "exit", "export", "find",
  "format", "get", "import", "install", "invoke", "join", "measure", "move", "new", "open", "out", "read",
  "remove", "rename", "resolve", "restart", "save", "select", "set", "show", "sort", "split", "start", "stop",
  "test", "update", "wait", "where", "write",
];
const VERB_NOUN = new RegExp(`^(?:${VERBS.join("|")})-[a-z][a-z0-9]+$`, "i");

const SHELL_LANGUAGES = new Set([
  "bash", "bat", "cmd", "dos", "fish", "powershell", "ps", "ps1", "pwsh", "sh", "shell", "shell-session", "zsh",
]);

export function isShellLanguage(language: string | null | undefined): boolean {
  return !!language && SHELL_LANGUAGES.has(language.toLowerCase());
}

interface Split {
  ampersand: boolean;
  program: string;
  args: string;
}

// A program is a quoted name without line breaks or the first run of non-blanks, optionally
// after "& "; arguments follow after blanks or tabs.
function split(trimmed: string): Split | null {
  let rest = trimmed;
  let ampersand = false;
  if (rest.startsWith("& ")) {
    ampersand = true;
    rest = rest.slice(2).replace(/^[ \t]+/, "");
  }
  let program: string;
  const quoted = /^(["'])([^"'\r\n]*?)\1/.exec(rest);
  if (quoted && (quoted[1] === '"' ? !quoted[2].includes('"') : !quoted[2].includes("'"))) {
    program = quoted[2];
    rest = rest.slice(quoted[0].length);
  } else {
    const run = /^\S+/.exec(rest);
    if (!run) return null;
    program = run[0];
    rest = rest.slice(run[0].length);
  }
  if (rest !== "" && !/^[ \t]/.test(rest)) return null;
  return { ampersand, program, args: rest.replace(/^[ \t]+/, "") };
}

function fileName(program: string): string {
  const parts = program.split(/[/\\]/);
  return parts[parts.length - 1].toLowerCase();
}

export function isCommand(code: string): boolean {
  const trimmed = code.trim();
  if (trimmed === "") return false;
  const parts = split(trimmed);
  if (!parts || parts.program === "") return false;
  const name = fileName(parts.program);
  if (parts.args === "") {
    return parts.ampersand || BARE.has(name) || VERB_NOUN.test(name);
  }
  const bare = name.endsWith(".exe") ? name.slice(0, -4) : name;
  if (WITH_ARGUMENTS.has(bare) || VERB_NOUN.test(name)) return true;
  if (/^(\.\/|\.\.\/|\.\\|\.\.\\|\/|[a-z]:[\\/])/i.test(parts.program)) return true;
  if (/\.(exe|cmd|bat|ps1|sh)$/.test(name)) return true;
  return /^[a-z][a-z0-9_.-]*$/i.test(name) && /(^|[ \t])--[a-z]/i.test(parts.args);
}
