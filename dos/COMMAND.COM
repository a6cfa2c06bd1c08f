#!/bin/sh
# The command processor of the virtual PC's DOS, as a host program. Without
# arguments it becomes the user's interactive shell ($SHELL, else /bin/sh) with a
# prompt made from the DOS PROMPT; "/C command" runs the command. Other switches
# (/E:nnnn, /P) mean nothing here and are passed over.
#
# The prompt text and the folder names in it are data: they are turned into the
# shell's own prompt codes with everything the shell could expand or run quoted, and
# the folder reaches a plain shell only as the value of $PWD, which its prompt
# expansion never evaluates again. The shell replaces this script, so it is the
# door's child itself and ends with the door.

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

# The shell behind the name (/bin/sh may be dash or bash), for its flavour of prompt.
real_shell=$(readlink -f -- "$user_shell" 2>/dev/null) || real_shell="$user_shell"
case "$(basename -- "$real_shell")" in
  bash) flavour=bash ;;
  zsh*) flavour=zsh ;;
  busybox) flavour=busybox ;;
  dash | ash | sh | ksh* | mksh | lksh | pdksh | oksh | posh | yash) flavour=plain ;;
  # A shell that reads no $ENV (csh, fish, ...) would leave the start file behind and
  # show no DOS prompt anyway: it starts as it is.
  *) exec "$user_shell" -i ;;
esac

# $_ new line, $p the current folder, $g > $l < $b | $q = $$ $ $t time $d date $n drive
# $v version $e Esc $h backspace $s space $a & $c ( $f ); anything else after $ is
# dropped, as DOS does. Bash and zsh get one PS1 in their own codes; a plain shell
# gets its texts as variables and PS1 made only of references to them and to PWD.
translate() {
  printf '%s' "${PROMPT-\$p\$g}" | awk -v flavour="$1" '
    function lit(c) {
      if (flavour == "bash" && c == "\\") return "\\\\"
      if (flavour == "zsh" && c == "%") return "%%"
      # BusyBox reads the expanded prompt for its own backslash codes.
      if (flavour == "busybox" && c == "\\") return "\\\\"
      return c
    }
    function quoted(s) {
      gsub(/\047/, "\047\\\\\047\047", s)
      return "\047" s "\047"
    }
    function folder() {
      if (flavour == "bash") { out = out "\\w"; return }
      if (flavour == "zsh") { out = out "%~"; return }
      texts++
      print "VELKAN_PROMPT_" texts "=" quoted(out)
      ps1 = ps1 "${VELKAN_PROMPT_" texts "}${PWD}"
      out = ""
    }
    BEGIN { ORS = "\n"; out = ""; ps1 = ""; texts = 0 }
    {
      text = (NR > 1 ? "\n" : "") $0
      for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c != "$") { out = out lit(c); continue }
        i++
        k = tolower(substr(text, i, 1))
        if (k == "_") out = out "\n"
        else if (k == "p") folder()
        else if (k == "g") out = out ">"
        else if (k == "l") out = out "<"
        else if (k == "b") out = out "|"
        else if (k == "q") out = out "="
        else if (k == "$") out = out "$"
        else if (k == "t") out = out (flavour == "bash" ? "\\t" : flavour == "zsh" ? "%*" : "")
        else if (k == "d") out = out (flavour == "bash" ? "\\d" : flavour == "zsh" ? "%D{%a %m-%d-%Y}" : "")
        else if (k == "n") out = out "C"
        else if (k == "v") out = out "Velkan DOS"
        else if (k == "e") out = out (flavour == "bash" ? "\\[\\e\\]" : flavour == "zsh" ? "%{\033%}" : "\033")
        else if (k == "h") out = out "\b"
        else if (k == "s") out = out " "
        else if (k == "a") out = out "&"
        else if (k == "c") out = out "("
        else if (k == "f") out = out ")"
      }
    }
    END {
      if (flavour == "bash" || flavour == "zsh") { print "PS1=" quoted(out); exit }
      texts++
      print "VELKAN_PROMPT_" texts "=" quoted(out)
      print "PS1=" quoted(ps1 "${VELKAN_PROMPT_" texts "}")
    }'
}

# A text as one word for sh, in single quotes.
quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

workdir=$(mktemp -d "${TMPDIR:-/tmp}/velkan-command.XXXXXX") || exec "$user_shell" -i
# The shell's start file takes its own folder away as it is read.
forget="rm -rf -- $(quote "$workdir")"

case "$flavour" in
  bash)
    # Prompt variables off: the text is only decoded for its own codes.
    { printf '%s\n' "$forget"
      printf '[ -f ~/.bashrc ] && . ~/.bashrc\n'
      printf 'shopt -u promptvars\n'
      printf 'EXIT() { builtin exit "$@"; }\n'
      translate bash
    } > "$workdir/rc"
    exec "$real_shell" --rcfile "$workdir/rc" -i
    ;;
  zsh)
    # The user's own start files from where they are, then the prompt.
    if [ "${ZDOTDIR+set}" = set ]; then home_files="ZDOTDIR=$(quote "$ZDOTDIR")"
    else home_files='unset ZDOTDIR'; fi
    # zsh looks for .zshrc where ZDOTDIR points after .zshenv: here, until then.
    { printf 'VELKAN_ZDOTDIR=$ZDOTDIR\n%s\n' "$home_files"
      printf '[ -f "${ZDOTDIR:-$HOME}/.zshenv" ] && . "${ZDOTDIR:-$HOME}/.zshenv"\n'
      printf 'ZDOTDIR=$VELKAN_ZDOTDIR; unset VELKAN_ZDOTDIR\n'
    } > "$workdir/.zshenv"
    { printf '%s\n' "$forget" "$home_files"
      printf '[ -f "${ZDOTDIR:-$HOME}/.zshrc" ] && . "${ZDOTDIR:-$HOME}/.zshrc"\n'
      printf 'setopt NO_PROMPT_SUBST NO_PROMPT_BANG PROMPT_PERCENT\n'
      printf 'EXIT() { builtin exit "$@"; }\n'
      translate zsh
    } > "$workdir/.zshrc"
    ZDOTDIR="$workdir" exec "$real_shell" -i
    ;;
  *)
    # The user's own ENV file first, when it names one, then the prompt.
    { printf '%s\n' "$forget"
      if [ -n "${ENV:-}" ]; then
        printf 'ENV=%s\n' "$(quote "$ENV")"
        printf '[ -f "$ENV" ] && . "$ENV"\n'
      else
        printf 'unset ENV\n'
      fi
      printf 'EXIT() { exit "$@"; }\n'
      translate "$flavour"
    } > "$workdir/rc"
    if [ "$flavour" = busybox ] && [ "$(basename -- "$user_shell")" = busybox ]; then
      ENV="$workdir/rc" exec "$user_shell" sh -i
    fi
    ENV="$workdir/rc" exec "$user_shell" -i
    ;;
esac
