# bash completion for karvello: subcommands, options and option values. Everything is read from
# the program's own --help along the command line typed so far, so that a new command or
# option completes without a change here.

# "NAME<TAB>SPEC" for each option of a help text, one line per name (-p and --port alike).
# SPEC is what follows the names ("PATH", "INT:{9600,19200}=115200"); empty for a flag.
_karvello_options() {
    awk '/^[A-Z][A-Za-z ]*:$/ { on = ($0 != "Subcommands:" && $0 != "Positionals:"); next }
         /^$/ { on = 0; next }
         on && /^  -/ {
             line = substr($0, 3); n = match(line, /   /); if (n) line = substr(line, 1, n - 1)
             names = line; sub(/ .*/, "", names)
             spec = substr(line, length(names) + 2)
             if (spec ~ /^(Needs|Excludes):/) spec = ""
             m = split(names, name, ","); for (i = 1; i <= m; i++) print name[i] "\t" spec
         }'
}

_karvello_subcommands() {
    awk '/^Subcommands:$/ { on = 1; next } on && /^$/ { exit } on && /^  [^ ]/ { print $1 }'
}

# The choices of a help text's first positional ("NAME TEXT:{uhf,14443a,15693}"), one a line.
_karvello_positional_choices() {
    awk '/^Positionals:$/ { on = 1; next } on && /^$/ { exit }
         on && /^  [A-Z]/ { if (match($0, /\{[^}]*\}/)) {
                                n = split(substr($0, RSTART + 1, RLENGTH - 2), c, ",")
                                for (i = 1; i <= n; i++) print c[i] }
                            exit }'
}

_karvello() {
    local prog=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev=""
    local help options w spec i
    local -a path=()
    help=$("$prog" --help 2>/dev/null) || return
    options=$(_karvello_options <<<"$help")
    # Walk the words before the cursor: option values are skipped, subcommands descended into.
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ $w == -* ]]; then
            spec=$(awk -F '\t' -v o="$w" '$1 == o { print $2; exit }' <<<"$options")
            if [[ -n $spec ]]; then
                ((i + 1 == COMP_CWORD)) && prev=$w
                ((i++))
            fi
        elif _karvello_subcommands <<<"$help" | grep -qxF -- "$w"; then
            path+=("$w")
            help=$("$prog" "${path[@]}" --help 2>/dev/null) || return
            options+=$'\n'$(_karvello_options <<<"$help")
        fi
    done
    if [[ -n $prev ]]; then
        spec=$(awk -F '\t' -v o="$prev" '$1 == o { print $2; exit }' <<<"$options")
        if [[ $prev == -p || $prev == --port ]]; then
            # The serial ports the tool finds, and any file (a karvello sim's --link).
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -W "$("$prog" ports 2>/dev/null |
                awk '$1 ~ /^\/dev\// { print $1 }')" -- "$cur"; compgen -f -- "$cur")
            return
        fi
        case $spec in
            *'{'*'}'*)
                local choices
                choices=$(awk '{ sub(/^[^{]*\{/, ""); sub(/\}.*/, ""); gsub(/->[^,]*/, "")
                                 gsub(/,/, " "); print }' <<<"$spec")
                mapfile -t COMPREPLY < <(compgen -W "$choices" -- "$cur") ;;
            *BANK*) mapfile -t COMPREPLY < <(compgen -W "reserved epc tid user" -- "$cur") ;;
            *PATH* | *FILE*)
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
            *) COMPREPLY=() ;;
        esac
        return
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(cut -f1 <<<"$options" | sort -u) --help --version" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -W "$(_karvello_subcommands <<<"$help")
            $(_karvello_positional_choices <<<"$help")" -- "$cur")
    fi
}
complete -F _karvello karvello
