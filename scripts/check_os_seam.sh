#!/usr/bin/env bash
# Fails when code outside src/platform includes an operating-system header (in its C or its C++
# spelling: <signal.h> and <csignal>, <time.h> and <ctime>) or calls the system directly: every
# such call belongs in the platform layer. Tests (*_test.cc) are left out.
# Usage: check_os_seam.sh [tree]   (the tree holding src/; default: this repository)
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2

headers='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(sys/[^>]*|unistd\.h|fcntl\.h|poll\.h|signal\.h|pwd\.h|grp\.h|dirent\.h|dlfcn\.h|spawn\.h|termios\.h|errno\.h|time\.h|netdb\.h|pthread\.h|semaphore\.h|csignal|ctime|(netinet|arpa|linux)/[^>]*)>'
calls='(^|[^A-Za-z0-9_.>])(::|std::)?(getenv|secure_getenv|setenv|unsetenv|putenv|fork|vfork|execl|execlp|execle|execv|execvp|execvpe|execve|fexecve|posix_spawnp?|getuid|geteuid|getgid|getegid|getpid|getppid|kill|raise|signal|sigaction|gmtime(_r)?|localtime(_r)?|mktime|timegm|popen|system)[[:space:]]*\('

breaks=0
pattern="$headers|$calls"
# One grep over the whole tree finds the candidate lines (a process for each file costs minutes
# on a busy machine); line comments are then dropped, so prose about a call is no call.
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  code=${rest#*:}
  code=${code%%//*}
  [[ $code =~ $pattern ]] || continue
  echo "$file:${rest%%:*}:$code"
  breaks=$((breaks + 1))
done < <(find src -type f \( -name '*.cc' -o -name '*.h' \) ! -path 'src/platform/*' \
  ! -name '*_test.cc' -print0 | sort -z | xargs -0 -r grep -HnE "$pattern")

echo "$breaks OS seam breaks"
[[ $breaks -eq 0 ]]
