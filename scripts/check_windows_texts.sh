#!/usr/bin/env bash
# Fails when a string literal of src/ names a Windows thing that a user of the Linux build would
# read: a program with ".exe", "Windows", a %VARIABLE%, MSI, Program Files, a window message,
# Winsock, a Win32 call, a drive path (C:\ or C:/) or a backslash path, and the Windows words for
# what Linux names otherwise (Win32, elevated, packaged app, named pipe, batch shim). Literals
# that are not texts for people (stored names, lookup names, protocol words) are listed below with
# their reason; a lookup name is one word, so a phrase around a program name is still a text.
# Tests (*_test.cc) are left out: they may pin the old forms a reader must still accept.
# Usage: check_windows_texts.sh [tree]   (the tree holding src/; default: this repository)
set -uo pipefail
source "$(dirname "$0")/source_literals.sh"
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2

# Windows words for what Linux calls otherwise: root, a socket, a script.
words='[Ww]in32|[Ee]levat|[Pp]ackaged app|[Nn]amed pipe|[Bb]atch shim'
win32='WinHttp|WinHTTP|Winsock|Schannel|DPAPI|MultiByteToWideChar|WideCharToMultiByte|AcceptSecurityContext|DecryptMessage|EncryptMessage|SetHandleInformation|CreateProcess|CreatePipe|CreateMutex|CreateFile|CreateService|CreateNamedPipe|ConnectNamedPipe|OpenProcess|TerminateProcess|ShellExecute|Cert(Open|Get|Find|Add|Close|Enum)[A-Za-z]*|Crypt(Protect|Unprotect|Acquire)[A-Za-z]*|BCrypt[A-Za-z]*|NCrypt[A-Za-z]*|AcquireCredentialsHandle|MoveFileEx|DeviceIoControl|WaitForSingleObject|RegOpenKey|SHGetKnownFolderPath|HKEY_|GetLastError|SearchPath'
pattern="\\.[eE][xX][eE]\\b|\\bWindows\\b|%[A-Za-z_]+%|\\bMSI\\b|Program Files|\\bWM_[A-Z]+|$win32|[A-Za-z]:\\\\\\\\|(^|[^A-Za-z0-9])[A-Za-z]:/[A-Za-z]|[A-Za-z0-9_%.]\\\\\\\\[A-Za-z]|$words"

# Kept literals, as "file-pattern => literal-pattern => reason" (extended regular expressions over the
# file's path and the literal's text). Add a line only with its reason.
allowed=(
  # Stored names that files and peers read: the manifest's logical artifact names.
  '.* => "[^"]*payload/[A-Za-z-]+\.exe[^"]*" => the manifest keys artifacts by their packaged names'
  # Windows program names that name what to look for: the lookup strips ".exe" (linux_program_name)
  # or matches a process name that may carry it; no person reads them.
  '.* => "[A-Za-z][A-Za-z0-9._-]*\.exe" => a program the lookup or process table knows by its packaged name'
  '.* => "\.exe" => a suffix the program search strips'
  '.* => "[Cc]ode - [Ii]nsiders(\.exe)?" => the Insiders edition of VS Code, whose packaged name holds spaces'
  'src/pipeline/provider_install_probe\.cc => "[A-Za-z0-9 ./_-]+\.exe" => a folder the install probe looks in, by its packaged name'
  # Names of the machine-wide locks, which the lock layer maps to files of the runtime folder.
  '.* => "Local\\\\[A-Za-z-]+" => a lock name; the lock layer maps it to a file'
  # Log event identifiers (event words), which log readers match.
  '.* => "[A-Z_]*MSI_[A-Z_]+[ =A-Za-z]*" => a log event identifier'
  '.* => "[a-z]+_uninstall_elevated_[a-z_]+( [a-z]*=?)?" => a log event identifier'
  # The provider contract table keeps the installer's step names as the packages know them.
  'src/installer/core/provider_contract\.cc => "Run[A-Za-z]+" => a step name of the provider contract'
  # tamrel-sc answers with the service manager's operation names, as its callers read them.
  'src/cli/sc_command\.cc => "(CreateService|OpenService|StartService|ControlService|DeleteService|ChangeServiceConfig|QueryServiceStatus)[A-Za-z]*" => an operation name in tamrel-sc output'
  # Regular expressions over provider JavaScript bundles, not texts.
  'src/installer/patching/bundle_expressions\.cc => .* => a pattern over a JavaScript bundle'
)

breaks=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  literal=${rest#*:}
  [[ $literal =~ $pattern ]] || continue
  kept=0
  for rule in "${allowed[@]}"; do
    file_pattern=${rule%% => *}
    rest_rule=${rule#* => }
    literal_pattern=${rest_rule%% => *}
    if [[ $file =~ ^($file_pattern)$ && $literal =~ ^($literal_pattern)$ ]]; then
      kept=1
      break
    fi
  done
  ((kept)) && continue
  echo "$file:$line: $literal"
  breaks=$((breaks + 1))
done < <(source_literals "$pattern")

echo "$breaks Windows texts"
[[ $breaks -eq 0 ]]
