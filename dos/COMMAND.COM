#!/bin/sh
# The command processor of the virtual PC's DOS, as a host program. Without
# arguments it opens the user's interactive shell ($SHELL, else /bin/sh) with a prompt
# made from the DOS PROMPT; "/C command" runs the command. Other switches (/E:nnnn,
# /P) mean nothing here and are passed over.
#
# The prompt text is data: it is turned into the shell's own prompt codes with every
# character the shell could expand quoted, never evaluated.

command=""
run=0
for arg in "$@"; do
  if [ "$run" = 1 ]; then
    command="${command:+$command }$arg"
    continue
  fi
  case "$arg" in
    /C | /c | -C | -c) run=1 ;;
    /C* | /c*) run=1; command="${arg#??}" ;;
    *) ;;
  esac
done

user_shell="${SHELL:-/bin/sh}"
[ -x "$user_shell" ] || user_shell=/bin/sh

if [ "$run" = 1 ]; then
  [ -n "$command" ] || exit 0
  exec /bin/sh -c "$command"
fi

# $_ new line, $p the current folder, $g > $l < $b | $q = $$ $ $t time $d date $n drive
# $v version $e Esc $h backspace $s space $a & $c ( $f ); anything else after $ is
# dropped, as DOS does. One awk program per flavour of prompt codes.
translate() {
  printf '%s' "${PROMPT-\$p\$g}" | awk -v flavour="$1" '
    function lit(c) {
      if (flavour == "bash") { if (c == "\\") return "\\\\"; return c }
      if (flavour == "zsh") { if (c == "%") return "%%"; return c }
      if (c == "$" || c == "`" || c == "\\") return ""
      return c
    }
    BEGIN { ORS = "" }
    {
      text = (NR > 1 ? "\n" : "") $0
      out = ""
      for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c != "$") { out = out lit(c); continue }
        i++
        k = tolower(substr(text, i, 1))
        if (k == "_") out = out (flavour == "bash" ? "\\n" : "\n")
        else if (k == "p") out = out (flavour == "bash" ? "\\w" : flavour == "zsh" ? "%~" : PWDTEXT)
        else if (k == "g") out = out ">"
        else if (k == "l") out = out "<"
        else if (k == "b") out = out "|"
        else if (k == "q") out = out "="
        else if (k == "$") out = out (flavour == "bash" ? "$" : flavour == "zsh" ? "$" : "")
        else if (k == "t") out = out (flavour == "bash" ? "\\t" : flavour == "zsh" ? "%*" : "")
        else if (k == "d") out = out (flavour == "bash" ? "\\d" : flavour == "zsh" ? "%D{%a %m-%d-%Y}" : "")
        else if (k == "n") out = out "C"
        else if (k == "v") out = out "Velkan DOS"
        else if (k == "e") out = out (flavour == "bash" ? "\\[\\e\\]" : flavour == "zsh" ? "%{\033%}" : "")
        else if (k == "h") out = out (flavour == "bash" ? "\\b" : "\b")
        else if (k == "s") out = out " "
        else if (k == "a") out = out "&"
        else if (k == "c") out = out "("
        else if (k == "f") out = out ")"
      }
      print out
    }' PWDTEXT="$PWD"
}

workdir=$(mktemp -d "${TMPDIR:-/tmp}/velkan-command.XXXXXX") || exec "$user_shell" -i
trap 'rm -rf "$workdir"' EXIT HUP INT TERM

case "$(basename "$user_shell")" in
  bash)
    # Prompt variables off: the text is only decoded for its own codes.
    { printf '[ -f ~/.bashrc ] && . ~/.bashrc\n'
      printf 'shopt -u promptvars\n'
      printf 'EXIT() { builtin exit "$@"; }\n'
      printf 'PS1=%s\n' "'$(translate bash | sed "s/'/'\\\\''/g")'"
    } > "$workdir/rc"
    "$user_shell" --rcfile "$workdir/rc" -i
    ;;
  zsh)
    { printf '[ -f ~/.zshrc ] && . ~/.zshrc\n'
      printf 'setopt NO_PROMPT_SUBST NO_PROMPT_BANG PROMPT_PERCENT\n'
      printf 'EXIT() { builtin exit "$@"; }\n'
      printf 'PS1=%s\n' "'$(translate zsh | sed "s/'/'\\\\''/g")'"
    } > "$workdir/.zshrc"
    ZDOTDIR="$workdir" "$user_shell" -i
    ;;
  *)
    # Other shells expand their prompt; what could be expanded is left out.
    PS1="$(translate plain)" ENV= "$user_shell" -i
    ;;
esac
